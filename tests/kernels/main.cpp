// Runs every registered kernel check; the exit status is the number of failed
// checks (capped), so CI fails on any of them.
#include <cstdio>

#include "check.h"

int main() {
    for (const auto &test_case : kernel_tests::cases()) {
        const int before = kernel_tests::failures();
        test_case.body();
        std::printf("%s %s\n", kernel_tests::failures() == before ? "ok  " : "FAIL", test_case.name);
    }
    const int failed = kernel_tests::failures();
    std::printf("%zu cases, %d failed checks\n", kernel_tests::cases().size(), failed);
    return failed > 100 ? 100 : failed;
}
