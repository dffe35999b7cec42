#include <string_view>

#include "framework/updater/privileged.hpp"
#include "lib/run.hpp"

int main(int argc, char** argv) {
    // The one argument the app knows: the system's prompt runs the installed
    // executable with it for the update's administrator step.
    if (argc == 2 && std::string_view(argv[1]) == framework::updater::install_helper_argument)
        return kestrova::run_install_helper();
    kestrova::run();
}
