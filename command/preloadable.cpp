/*
 * Decides whether a program can be started under a tool that preloads a library or traces it, and
 * gives a one-line reason when it cannot. startable resolves a bare name through program_path,
 * then calls unstartable. unstartable checks in order: that the file exists, that it is a regular
 * executable, that it has no set-ID bits, then its ELF linkage. preloadable only supplies the
 * library-specific wording.
 */
#include "preloadable.hpp"

#include <cerrno>
#include <cstring>
#include <exception>

#include <sys/stat.h>
#include <unistd.h>

#include "executable.hpp"
#include "installed.hpp"
#include "text.hpp"

std::string unstartable(const std::string& path, const std::string& shown, const Unstartable& words)
{
    // stat follows symbolic links, so a link to a program is judged by its target.
    struct stat about { };
    if (stat(path.c_str(), &about) != 0)
        return shown + ": " + std::strerror(errno);
    if (!S_ISREG(about.st_mode) || access(path.c_str(), X_OK) != 0)
        return shown + " is not an executable program";
    if ((about.st_mode & (S_ISUID | S_ISGID)) != 0)
        return shown + " is set-user-ID or set-group-ID: " + words.set_id;
    switch (demo::linkage(path)) {
    // Reports errno as linkage() left it when it could not read the file.
    case demo::Linkage::Unreadable:
        return shown + ": " + std::strerror(errno);
    case demo::Linkage::NotElf:
        return shown + " is not an ELF program (a script?): " + words.not_elf;
    case demo::Linkage::Static:
        return shown + " is statically linked: " + words.static_linked;
    case demo::Linkage::Dynamic:
        break;
    }
    return "";
}

std::string startable(const std::string& given, const Unstartable& words, std::string& why)
{
    std::string path = given;
    std::string shown = text::escaped(given);
    // Only a name without any slash is looked up among the installed programs; "./x" or "/bin/x"
    // is used as given.
    if (given.find('/') == std::string::npos) {
        try {
            path = demo::program_path(given);
        } catch (const std::exception&) {
            why =
                "no program named " + shown + ": name one of the fourteen, or give a path such as ./" + shown;
            return "";
        }
    }
    why = unstartable(path, shown, words);
    // why is always written here, so an empty why means the returned path can be started.
    return why.empty() ? path : "";
}

std::string preloadable(const std::string& given, const std::string& library, std::string& why)
{
    return startable(given,
        {.set_id = "the loader would not let the " + library + " in",
            .not_elf = "give the program that runs it",
            .static_linked = "the " + library + " can only be loaded into a dynamically linked program"},
        why);
}
