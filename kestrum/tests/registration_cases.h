// The ways the registration tests offer one reader or filter: alone twice, and beside the _all
// function of its kind, before it, after it, or that function twice on its own.
#ifndef KESTRUM_TESTS_REGISTRATION_CASES_H_INCLUDED
#define KESTRUM_TESTS_REGISTRATION_CASES_H_INCLUDED

#include <algorithm>
#include <functional>
#include <iterator>
#include <vector>

#include "archive.h"

namespace registration_cases {

using support = int (*)(struct archive *) noexcept;

struct registration {
    const char *what;
    std::function<int(struct archive *, support)> run;  // the worst status of its calls
    bool all;  // every built-in one of the kind ends up registered
};

inline std::vector<registration> beside(support all) {
    return {
        {"twice", [](struct archive *a, support one) { return std::min(one(a), one(a)); }, false},
        {"then all", [all](struct archive *a, support one) { return std::min(one(a), all(a)); }, true},
        {"after all", [all](struct archive *a, support one) { return std::min(all(a), one(a)); }, true},
        {"all twice", [all](struct archive *a, support) { return std::min(all(a), all(a)); }, true},
    };
}

// Slots taken in a reader or bidder table: a slot is free while its bid is null.
template <class Slot, std::size_t N>
int in_use(const Slot (&slots)[N]) {
    return static_cast<int>(std::count_if(std::begin(slots), std::end(slots), [](const Slot &s) { return s.bid != nullptr; }));
}

}  // namespace registration_cases

#endif
