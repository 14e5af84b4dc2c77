// Entry of the command-line program. The job runner arrives with the pipeline;
// until then the program only reports its version.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("morvane-capture 1.0.4");
        return 0;
    }
    std::fputs("morvane-capture: the processing pipeline is not built yet\n", stderr);
    return 2;
}
