// Prints what one access decision costs over the tables that the product's
// build compiles in, for calls that are allowed and calls that are refused:
// nanoseconds per decision, and the allocations each decision makes (counted
// by the replaced global operator new below). Beside it, the same with the
// parsing of the page's URL that the dispatcher does before each decision.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "framework/access.hpp"
#include "framework/page_scheme.hpp"
#include "lib/internal.hpp"
#include "lib/pages.hpp"

// ---- every allocation of the process is counted --------------------------------

namespace {
std::atomic<std::size_t> allocations{0};

void* counted(std::size_t size, std::size_t align = 0) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (size == 0) size = 1;
    void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                                : std::malloc(size);
    return p;
}
}  // namespace

// The replacements pair malloc with free throughout.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (void* p = counted(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t align) {
    if (void* p = counted(size, std::size_t(align))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace framework;
using Clock = std::chrono::steady_clock;

enum class Expect { allowed, own_command, refused };

struct Case {
    const char* what;
    std::string page;  // the calling page's URL
    const char* window;
    const char* command;
    Expect expect;
};

const char* name(access::Verdict v) {
    switch (v) {
        case access::Verdict::allowed: return "allowed";
        case access::Verdict::own_command: return "own command";
        case access::Verdict::refused: return "refused";
    }
    return "?";
}

access::Verdict verdict_of(Expect e) {
    switch (e) {
        case Expect::allowed: return access::Verdict::allowed;
        case Expect::own_command: return access::Verdict::own_command;
        case Expect::refused: return access::Verdict::refused;
    }
    return access::Verdict::refused;
}

volatile std::size_t sink;

struct Figures {
    double ns = 0;            // median over the rounds, per call
    double allocations = 0;   // per call
};

// Median of `rounds` rounds of `n` calls of `one`.
template <class F>
Figures measure(F one, int rounds, int n) {
    std::vector<double> per_call;
    std::size_t allocated = 0;
    for (int r = 0; r < rounds; ++r) {
        std::size_t before = allocations.load(std::memory_order_relaxed);
        auto start = Clock::now();
        for (int i = 0; i < n; ++i) sink = sink + one();
        auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        allocated += allocations.load(std::memory_order_relaxed) - before;
        per_call.push_back(elapsed / n);
    }
    std::sort(per_call.begin(), per_call.end());
    return {per_call[per_call.size() / 2], double(allocated) / (double(rounds) * n)};
}

}  // namespace

int main(int argc, char** argv) {
    // --smoke: one short round, only to see that it runs (scripts/test); the
    // verdicts are still checked.
    const bool smoke = argc == 2 && std::string(argv[1]) == "--smoke";
    int n = smoke ? 1000 : argc > 1 ? std::atoi(argv[1]) : 200000;
    int rounds = smoke ? 1 : argc > 2 ? std::atoi(argv[2]) : 15;
    if (n <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: %s [calls-per-round=200000] [rounds=15]\n       %s --smoke\n", argv[0], argv[0]);
        return 2;
    }

    const Context context = kestrova::run_inner(kestrova::builtin_page_source());
    const access::Authority& authority = context.authority;
    // The service's pages: the main window's address is the service's root.
    const std::string service = context.config.windows.at(0).url.url->href();
    const std::string offline = std::string(built_in_page_scheme) + "://localhost/index.html";
    const std::string toast = std::string(built_in_page_scheme) + "://localhost/meeting-toast.html";

    std::size_t keys = authority.commands.size(), grants = 0;
    for (const auto& [key, list] : authority.commands) grants += list.size();
    std::printf("tables: %zu permission tables, %zu command keys, %zu grants; service %s\n",
                authority.tables.size(), keys, grants, service.c_str());
    std::printf("%d rounds of %d calls each; median ns per call; allocations per call\n\n", rounds, n);

    const std::vector<Case> cases = {
        {"built-in page, core command", offline, "main", "core.windows:title", Expect::allowed},
        {"built-in page, last core key", offline, "main", "core.windows:is_always_on_top", Expect::allowed},
        {"toast page, application name", toast, "meeting-toast", "core.application:app_name", Expect::allowed},
        {"built-in page, updater check", offline, "main", "updater:check", Expect::allowed},
        {"built-in page, program command", toast, "meeting-toast", "meeting_toast_action", Expect::own_command},
        {"service page, message box", service + "dashboard?x=1#y", "main", "dialogs:show_message", Expect::allowed},
        {"service page, open URL (scoped)", service, "main", "launcher:open_url", Expect::allowed},
        {"service page, program command", service, "main", "meeting_toast_action", Expect::refused},
        {"service page, file chooser", service, "main", "dialogs:choose_open_file", Expect::refused},
        {"service page, updater check", service, "main", "updater:check", Expect::refused},
        {"service page, other window", service, "settings", "dialogs:show_message", Expect::refused},
        {"other https origin, message box", "https://other.example/", "main", "dialogs:show_message", Expect::refused},
        {"built-in page, misspelt command", offline, "main", "core.windows:titel", Expect::refused},
        {"built-in page, unknown component", offline, "main", "nothing:here", Expect::refused},
        {"built-in page, other window", offline, "settings", "core.windows:title", Expect::refused},
        {"no page address, message box", "not a url", "main", "dialogs:show_message", Expect::refused},
    };

    std::printf("%-36s %-12s %10s %8s   %14s %8s\n", "call", "verdict", "decide ns", "allocs", "parse+decide ns",
                "allocs");
    bool surprises = false;
    double refused_allocations = 0;
    for (const auto& c : cases) {
        std::optional<Url> page;
        if (auto parsed = Url::parse(c.page)) page = std::move(*parsed);
        access::Caller caller{c.window, c.window, page && is_built_in_page(*page), page ? &*page : nullptr};
        access::Decision first = access::decide(authority, c.command, caller);
        bool surprise = first.verdict != verdict_of(c.expect);
        surprises = surprises || surprise;

        auto decide_only = measure(
            [&] {
                auto d = access::decide(authority, c.command, caller);
                return std::size_t(d.verdict) + d.scopes.size();
            },
            rounds, n);
        // As the dispatcher does it: the page's URL text parsed for each call.
        auto with_parse = measure(
            [&] {
                std::optional<Url> p;
                if (auto parsed = Url::parse(c.page)) p = std::move(*parsed);
                access::Caller who{c.window, c.window, p && is_built_in_page(*p), p ? &*p : nullptr};
                auto d = access::decide(authority, c.command, who);
                return std::size_t(d.verdict) + d.scopes.size();
            },
            rounds, std::max(1, n / 10));
        if (first.verdict == access::Verdict::refused) refused_allocations += decide_only.allocations;
        std::printf("%-36s %-12s %10.1f %8.2f   %14.1f %8.2f%s\n", c.what, name(first.verdict), decide_only.ns,
                    decide_only.allocations, with_parse.ns, with_parse.allocations,
                    surprise ? "   (not the verdict the rules give!)" : "");
    }
    std::printf("\nallocations on the refuse path (decide only, all refused cases): %.2f per call\n",
                refused_allocations);
    return surprises ? 1 : 0;
}
