#pragma once
// <regex> for tests. g++ 12 warns about its own <regex> under the sanitizers
// (a false "may be used uninitialized" deep inside std::function).

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
