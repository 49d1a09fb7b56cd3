#include "preloadable.hpp"

#include <cerrno>
#include <cstring>
#include <exception>

#include <sys/stat.h>
#include <unistd.h>

#include "executable.hpp"
#include "installed.hpp"
#include "text.hpp"

std::string preloadable(const std::string& given, const std::string& library, std::string& why)
{
    std::string path = given;
    std::string shown = text::escaped(given);
    if (given.find('/') == std::string::npos) {
        try {
            path = demo::program_path(given);
        } catch (const std::exception&) {
            why =
                "no program named " + shown + ": name one of the fourteen, or give a path such as ./" + shown;
            return "";
        }
    }
    struct stat about { };
    if (stat(path.c_str(), &about) != 0) {
        why = shown + ": " + std::strerror(errno);
        return "";
    }
    if (!S_ISREG(about.st_mode) || access(path.c_str(), X_OK) != 0) {
        why = shown + " is not an executable program";
        return "";
    }
    if ((about.st_mode & (S_ISUID | S_ISGID)) != 0) {
        why = shown + " is set-user-ID or set-group-ID: the loader would not let the " + library + " in";
        return "";
    }
    switch (demo::linkage(path)) {
    case demo::Linkage::Unreadable:
        why = shown + ": " + std::strerror(errno);
        return "";
    case demo::Linkage::NotElf:
        why = shown + " is not an ELF program (a script?): give the program that runs it";
        return "";
    case demo::Linkage::Static:
        why = shown + " is statically linked: the " + library +
            " can only be loaded into a dynamically linked program";
        return "";
    case demo::Linkage::Dynamic:
        break;
    }
    return path;
}
