// Resources that page commands hand out to a page by id (an update that a
// check found, a verified download) and that a later command takes back.
// Toolkit-free; safe from any thread.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace framework {

class ResourceTable {
public:
    // Keeps `resource` and answers its id (never 0, never reused).
    template <class T>
    std::uint32_t add(std::shared_ptr<T> resource) {
        std::lock_guard lock(mutex_);
        std::uint32_t rid = next_++;
        table_[rid] = std::move(resource);
        return rid;
    }
    // The resource `rid` when it is a T, else nothing.
    template <class T>
    std::shared_ptr<T> get(std::uint32_t rid) const {
        std::lock_guard lock(mutex_);
        auto it = table_.find(rid);
        if (it == table_.end()) return nullptr;
        const auto* held = std::any_cast<std::shared_ptr<T>>(&it->second);
        return held ? *held : nullptr;
    }
    // Drops the resource `rid`; false when there was none.
    bool close(std::uint32_t rid) {
        std::lock_guard lock(mutex_);
        return table_.erase(rid) > 0;
    }

private:
    mutable std::mutex mutex_;
    std::uint32_t next_ = 1;
    std::map<std::uint32_t, std::any> table_;
};

}  // namespace framework
