// The vorn-desktop executable.
#include "shell/app.hpp"

int main(int argc, char** argv) {
    vorn::shell::run(argc, argv, vorn::shell::page_assets());
    return 0;
}
