#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "1.0.2\n";
            return 0;
        }
    }
    std::cerr << "用法: mirvel-inventory --version\n";
    return 1;
}
