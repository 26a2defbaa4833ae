// Death-test pattern for a failed assertion of the JSON layer. The standard
// diagnostic reads
//   <program>: src/JSON.cpp:<line>: <function signature>: Assertion `<expression>' failed.
// and the file must be named by its path in the repository.
#ifndef PANEL_STATUSD_TESTS_JSON_ASSERTION_PATTERN_H
#define PANEL_STATUSD_TESTS_JSON_ASSERTION_PATTERN_H

#include <string>

inline std::string regex_escaped(const std::string &text)
{
    std::string escaped;
    for (char c : text) {
        if (std::string(".[]()*+?{}|^$\\").find(c) != std::string::npos) {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

inline std::string json_assertion_pattern(const std::string &function, const std::string &expression)
{
    return ": src/JSON\\.cpp:[0-9]+: ([^:(]*[ *])?" + regex_escaped(function) +
           "\\(.*\\): Assertion `" + regex_escaped(expression) + "' failed";
}

#endif
