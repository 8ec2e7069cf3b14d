// Semantic versions (semver.org, 2.0.0) as the plug-in version check needs them: reading a text
// "MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]" and the equality of two versions, in which the build
// part takes no part. A text that is not a semantic version reads as nothing.
#pragma once

#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ide::semver {

struct Version {
    unsigned long long major = 0, minor = 0, patch = 0;
    std::vector<std::string> prerelease;
    std::string build;

    bool operator==(const Version& other) const {
        return major == other.major && minor == other.minor && patch == other.patch &&
               prerelease == other.prerelease;
    }
};

namespace detail {

inline bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }
inline bool all_digits(std::string_view s) {
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return !s.empty();
}

// A numeric part: digits only, no leading zero unless it is "0".
inline std::optional<unsigned long long> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
    return std::stoull(std::string(s));
}

// Dot-separated identifiers, none empty; numeric pre-release identifiers have no leading zero.
inline std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rule) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return std::nullopt;
        for (char c : part)
            if (!is_identifier_char(c)) return std::nullopt;
        if (numeric_rule && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
        parts.emplace_back(part);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

}  // namespace detail

inline std::optional<Version> parse(std::string_view text) {
    Version v;
    std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = detail::identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        v.build = std::string(text.substr(plus + 1));
        text = text.substr(0, plus);
    }
    std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = detail::identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        v.prerelease = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::size_t first = text.find('.');
    std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    auto major = detail::number(text.substr(0, first));
    auto minor = detail::number(text.substr(first + 1, second - first - 1));
    auto patch = detail::number(text.substr(second + 1));
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

}  // namespace ide::semver
