// A SystemQueries with fixed answers, set field by field. It counts the
// audio queries it answers, so a caller can tell what was asked.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/system_queries.hpp"

namespace platform {

struct FixedProcess {
    std::int32_t pid = 0;
    Status pid_status = status::ok;
    std::uint32_t running_input = 1;
    Status running_input_status = status::ok;
    std::optional<std::string> bundle_id;  // none: the property's size is 0
    Status bundle_id_size_status = status::ok;
    Status bundle_id_status = status::ok;
    bool bundle_id_null = false;  // the read succeeds with a null reference
};

class FixedSystem : public SystemQueries {
public:
    // The list: its size answers 4 bytes per id unless `list_size` is set.
    std::vector<AudioObjectId> list;
    std::optional<Answer<std::uint32_t>> list_size;
    Status list_status = status::ok;
    std::map<AudioObjectId, FixedProcess> objects;
    std::map<std::int32_t, std::string> short_names;  // raw command-name bytes
    ResponsibleFunction responsible = nullptr;

    int audio_queries = 0;
    int responsible_lookups = 0;

    // Adds an object to the list and the table.
    void add(AudioObjectId id, FixedProcess process) {
        list.push_back(id);
        objects[id] = std::move(process);
    }

    Answer<std::uint32_t> process_list_size() override {
        ++audio_queries;
        if (list_size) return *list_size;
        return {status::ok, static_cast<std::uint32_t>(list.size() * sizeof(AudioObjectId))};
    }
    Status read_process_list(std::span<AudioObjectId> ids) override {
        ++audio_queries;
        if (list_status != status::ok) return list_status;
        for (std::size_t i = 0; i < ids.size() && i < list.size(); ++i) ids[i] = list[i];
        return status::ok;
    }
    Answer<std::int32_t> process_pid(AudioObjectId id) override {
        ++audio_queries;
        auto* p = find(id);
        if (!p) return {status::unknown_object, 0};
        return {p->pid_status, p->pid};
    }
    Answer<std::uint32_t> process_is_running_input(AudioObjectId id) override {
        ++audio_queries;
        auto* p = find(id);
        if (!p) return {status::unknown_object, 0};
        return {p->running_input_status, p->running_input};
    }
    Answer<std::uint32_t> process_bundle_id_size(AudioObjectId id) override {
        ++audio_queries;
        auto* p = find(id);
        if (!p) return {status::unknown_object, 0};
        return {p->bundle_id_size_status, p->bundle_id ? std::uint32_t{sizeof(void*)} : 0u};
    }
    Answer<std::optional<std::string>> process_bundle_id(AudioObjectId id) override {
        ++audio_queries;
        auto* p = find(id);
        if (!p) return {status::unknown_object, std::nullopt};
        if (p->bundle_id_status != status::ok || p->bundle_id_null) return {p->bundle_id_status, std::nullopt};
        return {status::ok, p->bundle_id};
    }
    std::optional<std::string> short_process_name(std::int32_t pid) override {
        auto it = short_names.find(pid);
        if (it == short_names.end()) return std::nullopt;
        return it->second;
    }
    ResponsibleFunction find_responsible_function() override {
        ++responsible_lookups;
        return responsible;
    }

private:
    FixedProcess* find(AudioObjectId id) {
        auto it = objects.find(id);
        return it == objects.end() ? nullptr : &it->second;
    }
};

}  // namespace platform
