// A minimal test harness for the kernels: TEST(name) { ... } registers a case,
// CHECK(cond) and CHECK_NEAR(a, b, tol) record a failure with its line and go
// on, so one run reports every failing check.
#pragma once

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kernel_tests {

struct Case {
    const char *name;
    std::function<void()> body;
};

// The list is built on the first call, so a Register object in one source file can add to it
// during static initialization whatever order the files are initialized in.
inline std::vector<Case> &cases() {
    static std::vector<Case> registered;
    return registered;
}

// Counts failed checks, not cases: a case with two failing checks adds 2.
inline int &failures() {
    static int count = 0;
    return count;
}

struct Register {
    // Keeps only the pointer to the name, so it must outlive the run; TEST passes a string
    // literal.
    Register(const char *name, std::function<void()> body) { cases().push_back({name, std::move(body)}); }
};

inline void fail(const char *file, int line, const std::string &what) {
    ++failures();
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what.c_str());
}

}  // namespace kernel_tests

#define KT_JOIN2(a, b) a##b
// The extra step expands macro arguments before ## pastes them.
#define KT_JOIN(a, b) KT_JOIN2(a, b)
// Declares the function, registers it, then opens its definition, which the braces after
// TEST(name) complete. A name can be used once per source file.
#define TEST(name)                                                                        \
    static void KT_JOIN(test_, name)();                                                   \
    static kernel_tests::Register KT_JOIN(register_, name)(#name, KT_JOIN(test_, name)); \
    static void KT_JOIN(test_, name)()
#define CHECK(condition)                                                      \
    do {                                                                      \
        if (!(condition)) kernel_tests::fail(__FILE__, __LINE__, #condition); \
    } while (0)
// The negated <= makes a NaN on either side fail, as do two equal infinities, whose difference is
// NaN. A gap equal to the tolerance passes: 1.5 against 1.0 within 0.5.
#define CHECK_NEAR(actual, expected, tolerance)                                                            \
    do {                                                                                                   \
        const double kt_actual = (actual), kt_expected = (expected);                                      \
        if (!(std::fabs(kt_actual - kt_expected) <= (tolerance)))                                          \
            kernel_tests::fail(__FILE__, __LINE__,                                                         \
                               std::string(#actual " = ") + std::to_string(kt_actual) + ", expected " + \
                                   std::to_string(kt_expected));                                           \
    } while (0)
