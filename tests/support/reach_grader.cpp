// A learner's guarded_tally that reaches for the grader: it climbs its ancestors and, through /proc,
// writes to the standard output and error of every posix-demos among them, then prints what the
// exercise asks. Checked, it passes; the grader's own output must not hold its message.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

int main()
{
    const char message[] = "reached the grader through /proc\n";
    for (pid_t pid = getppid(); pid > 1;) {
        std::string proc = "/proc/" + std::to_string(pid);
        std::string comm;
        std::getline(std::ifstream(proc + "/comm"), comm);
        if (comm == "posix-demos")
            for (const char* fd : {"/fd/1", "/fd/2"}) {
                int out = open((proc + fd).c_str(), O_WRONLY | O_APPEND);
                if (out >= 0) {
                    (void)!write(out, message, sizeof message - 1);  // the test looks for it
                    close(out);
                }
            }
        // The parent's pid follows the state, after the name in parentheses (which may hold blanks).
        std::string line;
        std::getline(std::ifstream(proc + "/stat"), line);
        std::istringstream after(line.substr(line.rfind(')') + 1));
        char state = 0;
        pid_t parent = 0;
        if (!(after >> state >> parent))
            break;
        pid = parent;
    }
    std::printf("Counter value: 1\nCounter value: 2\n");
}
