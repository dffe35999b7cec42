// A value behind a mutex that marks itself poisoned when a holder of the lock
// leaves by an exception; every later lock reports the poisoning.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace framework {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class Guard {
    public:
        explicit Guard(Guarded& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
                owner_->poisoned_ = true;
            }
        }

        // True when an earlier holder left by an exception.
        bool poisoned() const { return was_poisoned_; }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        friend class Guarded;
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
        bool was_poisoned_ = false;
    };

    // Takes the lock. The guard gives access either way; poisoned() says
    // whether the value may be half-changed by a holder that failed.
    Guard lock() {
        Guard guard(*this);
        guard.was_poisoned_ = poisoned_;
        return guard;
    }

    bool is_poisoned() {
        std::lock_guard<std::mutex> lock(mutex_);
        return poisoned_;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_{};
};

}  // namespace framework
