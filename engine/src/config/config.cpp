// Configuration files: `name value` lines, '#' starts a comment line.
//
// Directives (names compare without regard to case):
//   mibdirs  folders to load MIB modules from, colon-separated
//   mibs     MIB modules to load, colon-separated, or ALL
//            (for both, a value starting with '+' appends to what an
//            earlier directive set, or to the defaults)
//   defAuthType  the default SNMPv3 authentication protocol
//   defPrivType  the default SNMPv3 privacy protocol
// A directive that is unknown or whose value is bad is logged with the
// file and line and skipped; reading goes on.
#include "config/config.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "kestrum/settings.h"

namespace kestrum::config {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Empty when the value is fine, else why it is not.
using Handler = std::string (*)(std::string_view value);

std::string set_string(int which, const std::string &value) {
    if (kestrum_ds_set_string(KESTRUM_DS_LIBRARY_ID, which, value.c_str()) != 0) return "out of memory";
    return {};
}

// A list; "+..." appends to the list an earlier directive set. The "+" is
// kept when there is nothing to append to, so that the loader appends to
// its defaults.
std::string set_list(int which, std::string_view value) {
    if (value == "+") return "an empty list";
    if (value[0] != '+') return set_string(which, std::string(value));
    const char *current = kestrum_ds_get_string(KESTRUM_DS_LIBRARY_ID, which);
    if (current == nullptr || current[0] == '\0') return set_string(which, std::string(value));
    std::string joined(current);
    joined += ':';
    joined += value.substr(1);
    return set_string(which, joined);
}

std::string set_word(int which, std::string_view value) {
    if (value.find_first_of(" \t") != std::string_view::npos) return "it must be one word";
    return set_string(which, std::string(value));
}

// yes/no, true/false, 1/0, on/off.
std::string set_boolean(int which, std::string_view value) {
    auto is = [&](const char *word) {
        return value.size() == std::strlen(word) && strncasecmp(value.data(), word, value.size()) == 0;
    };
    int flag;
    if (is("yes") || is("true") || is("on") || is("1")) {
        flag = 1;
    } else if (is("no") || is("false") || is("off") || is("0")) {
        flag = 0;
    } else {
        return "it must be yes or no";
    }
    kestrum_ds_set_boolean(KESTRUM_DS_LIBRARY_ID, which, flag);
    return {};
}

struct Directive {
    const char *name;
    Handler handle;
};

const Directive kDirectives[] = {
    {"mibdirs", [](std::string_view value) { return set_list(KESTRUM_DS_LIB_MIBDIRS, value); }},
    {"mibs", [](std::string_view value) { return set_list(KESTRUM_DS_LIB_MIBS, value); }},
    {"defAuthType", [](std::string_view value) { return set_word(KESTRUM_DS_LIB_DEF_AUTH_TYPE, value); }},
    {"defPrivType", [](std::string_view value) { return set_word(KESTRUM_DS_LIB_DEF_PRIV_TYPE, value); }},
    {"tsmUsePrefix",
     [](std::string_view value) { return set_boolean(KESTRUM_DS_LIB_TSM_USE_PREFIX, value); }},
};

const Directive *find_directive(std::string_view name) {
    for (const Directive &directive : kDirectives) {
        if (std::strlen(directive.name) == name.size() &&
            strncasecmp(directive.name, name.data(), name.size()) == 0) {
            return &directive;
        }
    }
    return nullptr;
}

void apply_line(std::string_view line, const std::string &file, int number) {
    line = trim(line);
    if (line.empty() || line[0] == '#') return;
    size_t gap = line.find_first_of(" \t");
    std::string name(line.substr(0, gap));
    std::string_view value = gap == std::string_view::npos ? std::string_view{} : trim(line.substr(gap));
    const Directive *directive = find_directive(name);
    if (directive == nullptr) {
        snmp_log(KESTRUM_LOG_WARNING, "%s:%d: unknown directive \"%s\"; the line is skipped", file.c_str(),
                 number, name.c_str());
        return;
    }
    if (value.empty()) {
        snmp_log(KESTRUM_LOG_WARNING, "%s:%d: \"%s\" needs a value; the line is skipped", file.c_str(),
                 number, directive->name);
        return;
    }
    std::string problem = directive->handle(value);
    if (!problem.empty()) {
        std::string shown(value);
        snmp_log(KESTRUM_LOG_WARNING, "%s:%d: bad value \"%s\" for \"%s\" (%s); the line is skipped",
                 file.c_str(), number, shown.c_str(), directive->name, problem.c_str());
    }
}

std::string expand_home(std::string_view path) {
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return std::string(path);
    const char *home = std::getenv("HOME");
    if (home == nullptr) return {};  // no home, no home folder to read
    return std::string(home) + std::string(path.substr(1));
}

void read_file(const std::string &path) {
    std::ifstream in(path);
    if (!in) {
        if (errno != ENOENT && errno != ENOTDIR) {
            snmp_log(KESTRUM_LOG_WARNING, "cannot read the configuration file %s: %s", path.c_str(),
                     std::strerror(errno));
        }
        return;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) apply_line(line, path, ++number);
}

}  // namespace

void read_config_text(std::string_view text, std::string_view file_name) {
    std::string file(file_name);
    int number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        apply_line(text.substr(0, end), file, ++number);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

void read_config_files(std::string_view app) {
    const char *configured = std::getenv("KESTRUM_CONFPATH");
    std::string_view path = configured != nullptr ? configured : "/etc/kestrum:~/.kestrum";
    // An application name is a file name, nothing that leads elsewhere.
    bool app_file = !app.empty() && app != "snmp" && app.find('/') == std::string_view::npos && app[0] != '.';
    while (!path.empty()) {
        size_t colon = path.find(':');
        std::string folder = expand_home(trim(path.substr(0, colon)));
        if (!folder.empty()) {
            read_file(folder + "/snmp.conf");
            if (app_file) read_file(folder + "/" + std::string(app) + ".conf");
        }
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
}

}  // namespace kestrum::config
