// Glob patterns of watched and ignored files, matched against absolute path texts.
//
// A pattern is split at "/" into names. A name "**" stands for any number of directory levels,
// none included; any other name is matched against one name of the path, where "*" is any run
// of characters, "?" one character and "[...]" / "[!...]" a character class (ranges allowed).
// No character of a name ever matches "/", so "*" stays within one name. Matching is exact in
// case. The matcher sits on the path of every file-system event and every import, so it works
// on views of the texts without copying them.
#pragma once

#include <string_view>
#include <vector>

namespace globs {

// Splits a text at "/" into views of its names (an absolute path starts with an empty name).
inline void split_names(std::string_view text, std::vector<std::string_view>& out) {
    out.clear();
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            out.push_back(text.substr(start));
            return;
        }
        out.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

// One character class starting at pattern[i] == '['; sets `matched` and returns the index
// after the closing "]", or npos when the class is not closed (then "[" is a plain character).
inline std::size_t match_class(std::string_view pattern, std::size_t i, char c, bool& matched) {
    std::size_t j = i + 1;
    bool negate = j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^');
    if (negate) ++j;
    bool found = false;
    bool first = true;
    while (j < pattern.size() && (first || pattern[j] != ']')) {
        first = false;
        char low = pattern[j];
        char high = low;
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
            high = pattern[j + 2];
            j += 3;
        } else {
            j += 1;
        }
        if (low <= c && c <= high) found = true;
    }
    if (j >= pattern.size()) return std::string_view::npos;
    matched = found != negate;
    return j + 1;
}

// One name against one name pattern (no "/" in either).
inline bool match_name(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0;
    // The last "*" seen and the name position it was tried at, for backtracking.
    std::size_t star = std::string_view::npos, star_n = 0;
    while (n < name.size()) {
        if (p < pattern.size()) {
            char pc = pattern[p];
            if (pc == '*') {
                star = p++;
                star_n = n;
                continue;
            }
            if (pc == '?') {
                ++p;
                ++n;
                continue;
            }
            if (pc == '[') {
                bool matched = false;
                std::size_t after = match_class(pattern, p, name[n], matched);
                if (after != std::string_view::npos) {
                    if (matched) {
                        p = after;
                        ++n;
                        continue;
                    }
                } else if (name[n] == '[') {
                    ++p;
                    ++n;
                    continue;
                }
            } else if (pc == name[n]) {
                ++p;
                ++n;
                continue;
            }
        }
        if (star == std::string_view::npos) return false;
        p = star + 1;
        n = ++star_n;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Names of a pattern against names of a path, "**" spanning any number of names.
inline bool match_names(const std::vector<std::string_view>& pattern, std::size_t p,
                        const std::vector<std::string_view>& names, std::size_t n) {
    while (p < pattern.size()) {
        if (pattern[p] == "**") {
            // Consecutive "**" are one.
            while (p + 1 < pattern.size() && pattern[p + 1] == "**") ++p;
            if (p + 1 == pattern.size()) return true;
            for (std::size_t k = n; k <= names.size(); ++k)
                if (match_names(pattern, p + 1, names, k)) return true;
            return false;
        }
        if (n == names.size() || !match_name(pattern[p], names[n])) return false;
        ++p;
        ++n;
    }
    return n == names.size();
}

// True when the path, split into its names already, matches the pattern text; `pattern_names`
// is the caller's vector the pattern is split into.
inline bool match_split(std::string_view pattern, const std::vector<std::string_view>& path_names,
                        std::vector<std::string_view>& pattern_names) {
    split_names(pattern, pattern_names);
    return match_names(pattern_names, 0, path_names, 0);
}

inline bool match_split(std::string_view pattern, const std::vector<std::string_view>& path_names) {
    thread_local std::vector<std::string_view> pattern_names;
    return match_split(pattern, path_names, pattern_names);
}

// True when the path text matches the pattern text.
inline bool match(std::string_view pattern, std::string_view path) {
    thread_local std::vector<std::string_view> path_names;
    split_names(path, path_names);
    return match_split(pattern, path_names);
}

}  // namespace globs
