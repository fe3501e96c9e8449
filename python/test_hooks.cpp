#include "test_hooks.hpp"

#ifdef QUESSEL_TEST_HOOKS

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace quessel::py {
namespace {

struct Chosen {
    bool post = false;
    std::atomic<bool> first_drainer_spawn{false};  // cleared once made
    bool query = false;
    bool told_pieces = false;
    bool list = false;
    std::atomic<bool> aside_move{false};  // cleared once made
};

// Read on first use, from a comma-separated list of fault names.
Chosen& chosen() noexcept {
    static Chosen* faults = [] {
        auto* made = new Chosen;  // never destroyed: pool threads may look at exit
        const char* setting = std::getenv("QUESSEL_TEST_HOOKS");
        std::string_view rest = setting != nullptr ? setting : "";
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            const std::string_view name = rest.substr(0, comma);
            if (name == "post") made->post = true;
            if (name == "first-drainer-spawn") made->first_drainer_spawn.store(true);
            if (name == "query") made->query = true;
            if (name == "told-pieces") made->told_pieces = true;
            if (name == "list") made->list = true;
            if (name == "aside-move") made->aside_move.store(true);
            rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
        }
        return made;
    }();
    return *faults;
}

}  // namespace

bool test_hook_fails(TestFault fault) noexcept {
    switch (fault) {
    case TestFault::post:
        return chosen().post;
    case TestFault::first_drainer_spawn:
        return chosen().first_drainer_spawn.exchange(false);
    case TestFault::query:
        return chosen().query;
    case TestFault::told_pieces:
        return chosen().told_pieces;
    case TestFault::list:
        return chosen().list;
    }
    return false;
}

bool test_hook_pauses(TestPause pause) noexcept {
    switch (pause) {
    case TestPause::aside_move:
        return chosen().aside_move.exchange(false);
    }
    return false;
}

}  // namespace quessel::py

#endif
