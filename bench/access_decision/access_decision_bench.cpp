// Prints what one access decision costs over the tables that the product's
// build compiles in, for calls that are allowed and calls that are refused:
// nanoseconds per decision, and the allocations each decision makes (counted
// by the replaced global operator new below). Beside it, the whole call end
// to end: from a call as the bridge hands it to the dispatcher (its labels,
// the calling document's address, the window's committed page, command,
// arguments and reply) to the answer, first with the document's address the
// committed page's own text, then with another text of the same kind of page.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "framework/pages/access.hpp"
#include "framework/pages/caller.hpp"
#include "framework/commands.hpp"
#include "framework/internal/backend.hpp"
#include "framework/pages/page_scheme.hpp"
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
    std::string page;  // the calling document's address
    const char* window;
    const char* command;
    Expect expect;
    // Another address for the window's committed page, of the same kind as
    // `page`, with which the call gets the same answer.
    std::string other;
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

// A backend with no toolkit: main-thread work runs at once, a message box
// answers "no", a link opens nowhere, windows report nothing.
class QuietBackend final : public Backend {
public:
    explicit QuietBackend(Context context) : context_(std::move(context)) {}
    const Context& context() const override { return context_; }
    bool has_window(std::string_view) override { return true; }
    Result<void> window_request(const std::string&, WindowRequest) override { return {}; }
    Result<void> build_window(WindowPlan) override { return Error{"no windows here"}; }
    Result<void> run_on_main_thread(std::function<void()> task) override {
        task();
        return {};
    }
    Result<std::filesystem::path> app_config_dir() override { return Error{"no configuration here"}; }
    Result<PhysicalPosition> cursor_position() override { return PhysicalPosition{}; }
    Result<std::optional<Monitor>> monitor_from_point(double, double) override { return std::optional<Monitor>{}; }
    Result<std::optional<Monitor>> primary_monitor() override { return std::optional<Monitor>{}; }
    Result<bool> message_box(MessageBox) override { return false; }
    Result<void> open_url(std::string_view) override { return {}; }
    Result<void> reveal_item(const std::filesystem::path&) override { return {}; }
    [[noreturn]] void restart() override { std::abort(); }

private:
    Context context_;
};

// How a checked call was answered; the timed calls only count as answered.
struct Outcome {
    bool check = false;
    bool answered = false;
    bool refused = false;  // by the caller rule or the access rules
};

bool is_refusal(const Result<nlohmann::json>& answer) {
    return !answer.ok() && answer.error().message.find(" is not allowed for this page in window ") != std::string::npos;
}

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

// Median of `rounds` rounds of `n` dispatched calls. The calls are made
// (`make`) in batches outside the timing and the count, as the bridge has
// them made before it hands them over; what the dispatcher does with a call,
// its answer included, is timed and counted.
template <class F>
Figures measure_dispatch(const AppHandle& app, const CommandHandler& program, F make, int rounds, int n) {
    constexpr int batch = 1000;
    std::vector<double> per_call;
    std::size_t allocated = 0;
    std::vector<commands::PageCall> calls;
    calls.reserve(batch);
    for (int r = 0; r < rounds; ++r) {
        double elapsed = 0;
        for (int done = 0; done < n; done += batch) {
            calls.clear();
            for (int i = 0; i < std::min(batch, n - done); ++i) calls.push_back(make());
            std::size_t before = allocations.load(std::memory_order_relaxed);
            auto start = Clock::now();
            for (auto& call : calls) commands::dispatch(app, program, std::move(call));
            elapsed += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
            allocated += allocations.load(std::memory_order_relaxed) - before;
        }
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

    auto backend = std::make_shared<QuietBackend>(kestrova::run_inner(kestrova::builtin_page_source()));
    const AppHandle app(backend);
    const CommandHandler program = kestrova::handle_command;
    const Context& context = backend->context();
    const access::Authority& authority = context.authority;
    // The service's pages: the main window's address is the service's root.
    const std::string service = context.config.windows.at(0).url.url->href();
    const std::string offline = std::string(built_in_page_scheme) + "://localhost/index.html";
    const std::string toast = std::string(built_in_page_scheme) + "://localhost/meeting-toast.html";
    const std::string dashboard = service + "dashboard?x=1#y";

    std::size_t keys = authority.commands.size(), grants = 0;
    for (const auto& [key, list] : authority.commands) grants += list.size();
    std::printf("tables: %zu permission tables, %zu command keys, %zu grants; service %s\n",
                authority.tables.size(), keys, grants, service.c_str());
    std::printf("%d rounds of %d calls each; median ns per call; allocations per call\n\n", rounds, n);

    const std::vector<Case> cases = {
        {"built-in page, core command", offline, "main", "core.windows:title", Expect::allowed, toast},
        {"built-in page, last core key", offline, "main", "core.windows:is_always_on_top", Expect::allowed, toast},
        {"toast page, application name", toast, "meeting-toast", "core.application:app_name", Expect::allowed,
         offline},
        {"built-in page, updater check", offline, "main", "updater:check", Expect::allowed, toast},
        {"built-in page, program command", toast, "meeting-toast", "meeting_toast_action", Expect::own_command,
         offline},
        {"service page, message box", dashboard, "main", "dialogs:show_message", Expect::allowed, service},
        {"service page, open URL (scoped)", service, "main", "launcher:open_url", Expect::allowed, dashboard},
        {"service page, program command", service, "main", "meeting_toast_action", Expect::refused, dashboard},
        {"service page, file chooser", service, "main", "dialogs:choose_open_file", Expect::refused, dashboard},
        {"service page, updater check", service, "main", "updater:check", Expect::refused, dashboard},
        {"service page, other window", service, "settings", "dialogs:show_message", Expect::refused, dashboard},
        // With another committed page the caller rule refuses it: the
        // document is not of the committed page's origin.
        {"other https origin, message box", "https://other.example/", "main", "dialogs:show_message",
         Expect::refused, service},
        {"built-in page, misspelt command", offline, "main", "core.windows:titel", Expect::refused, toast},
        {"built-in page, unknown component", offline, "main", "nothing:here", Expect::refused, toast},
        {"built-in page, other window", offline, "settings", "core.windows:title", Expect::refused, toast},
        {"no page address, message box", "not a url", "main", "dialogs:show_message", Expect::refused,
         "not a url either"},
    };

    std::printf("decide: the access decision alone, for the calling document's parsed address\n"
                "end to end: commands::dispatch, from the call as the bridge hands it over to its answer,\n"
                "  same text: the document's address is the committed page's own text (no parsing);\n"
                "  other text: the committed page is another address (the document's is parsed)\n\n");
    std::printf("%-36s %-12s %10s %7s   %12s %7s   %12s %7s\n", "call", "verdict", "decide ns", "allocs",
                "same-text ns", "allocs", "other-text ns", "allocs");
    bool surprises = false;
    double refused_allocations = 0, refused_same_text = 0, refused_other_text = 0, refused_no_args = 0;
    int refused_cases = 0;
    std::vector<double> no_args_ns;
    for (const auto& c : cases) {
        std::optional<Url> page;
        if (auto parsed = Url::parse(c.page)) page = std::move(*parsed);
        access::Caller caller{c.window, c.window, page && is_built_in_page(*page), page ? &*page : nullptr};
        access::Decision first = access::decide(authority, c.command, caller);
        bool refused = verdict_of(c.expect) == access::Verdict::refused;
        bool surprise = first.verdict != verdict_of(c.expect);

        auto decide_only = measure(
            [&] {
                auto d = access::decide(authority, c.command, caller);
                return std::size_t(d.verdict) + d.scopes.size();
            },
            rounds, n);

        // The whole call, with arguments of the kind the product's pages send.
        Outcome outcome;
        const nlohmann::json with_args = {{"message", "Saved"}, {"url", "https://example.com/"}, {"action", "bench"}};
        auto end_to_end = [&](const std::shared_ptr<const CommittedPage>& committed, const nlohmann::json& args) {
            auto make = [&] {
                return commands::PageCall{c.window, c.window, c.page, c.command, args,
                                          Reply{[&outcome](Result<nlohmann::json> answer) {
                                              outcome.answered = true;
                                              if (outcome.check) outcome.refused = is_refusal(answer);
                                          }},
                                          committed};
            };
            outcome = {true};
            commands::dispatch(app, program, make());
            if (!outcome.answered || outcome.refused != refused) surprise = true;
            outcome.check = false;
            return measure_dispatch(app, program, make, rounds, std::max(1, n / 10));
        };
        auto same_text = end_to_end(committed_page(c.page), with_args);
        auto other_text = end_to_end(committed_page(c.other), with_args);
        surprises = surprises || surprise;
        if (refused) {
            ++refused_cases;
            refused_allocations += decide_only.allocations;
            refused_same_text = std::max(refused_same_text, same_text.allocations);
            refused_other_text = std::max(refused_other_text, other_text.allocations);
            auto no_args = end_to_end(committed_page(c.page), nlohmann::json::object());
            refused_no_args = std::max(refused_no_args, no_args.allocations);
            no_args_ns.push_back(no_args.ns);
        }
        std::printf("%-36s %-12s %10.1f %7.2f   %12.1f %7.2f   %12.1f %7.2f%s\n", c.what, name(first.verdict),
                    decide_only.ns, decide_only.allocations, same_text.ns, same_text.allocations, other_text.ns,
                    other_text.allocations, surprise ? "   (not the answer the rules give!)" : "");
    }
    std::printf("\nallocations on the refuse path (decide only, all %d refused cases together): %.2f per call\n",
                refused_cases, refused_allocations);
    // The refusal's text is longer than a short string: building it is one
    // allocation. A call's arguments are destroyed with the call, after the
    // answer: nlohmann::json's destructor moves the members of a non-empty
    // object onto a vector of its own, one more allocation.
    std::sort(no_args_ns.begin(), no_args_ns.end());
    std::printf("refused calls end to end, most allocations per call: same text %.2f, other text %.2f;\n"
                "  same text with no arguments %.2f, %.1f-%.1f ns (the answer's text is 1; destroying\n"
                "  non-empty arguments after the answer is 1)\n",
                refused_same_text, refused_other_text, refused_no_args, no_args_ns.front(), no_args_ns.back());
    return surprises ? 1 : 0;
}
