// An on-target test program: it runs its own cases on the device, prints
// each and the count through newlib's semihosting (printf, puts, stdio on
// host files), and ends with its status through exit(): 0 when every case
// passed, 1 otherwise. The emulator runs it as a CTest test; a firmware's
// own tests follow the same pattern.
//
//   selftest MODE [STATUS] [PATH]
//
// MODE rooted: files under --semihosting-root can be written, read back,
// renamed and removed; unrooted: without a root every fopen fails; escape:
// every way out of the root is refused (PATH, an absolute path to a file
// outside); echo: each line read from standard input is written back until
// a line "end"; fail: one case that fails. STATUS is the status on success.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// Before newlib's _start: the FPU on (its printf uses it) and .data copied
// to RAM (rdimon-crt0 expects a debugger to have loaded it there).
__asm__(R"(
    .syntax unified
    .thumb
    .section .boot, "a"
    .space 0x20
    .word _stack_start
    .word entry

    .text
    .global entry
    .type entry, %function
    .thumb_func
entry:
    ldr r0, =0xE000ED88
    ldr r1, [r0]
    orr r1, r1, #(0xF << 20)
    str r1, [r0]
    dsb
    isb
    ldr r0, =_data_start
    ldr r1, =_data_end
    ldr r2, =_data_load
1:  cmp r0, r1
    bhs 2f
    ldr r3, [r2], #4
    str r3, [r0], #4
    b 1b
2:  b _start
    .ltorg
    .size entry, . - entry
)");

// newlib's rename() is built as link() and unlink(), which semihosting does
// not have; its semihosting library's own rename is this.
extern "C" int _rename(const char *from, const char *to);

namespace {

int cases = 0;
int failed = 0;

void check(bool ok, const char *what) {
    ++cases;
    if (!ok) {
        ++failed;
    }
    printf("%s %s\n", ok ? "pass" : "FAIL", what);
}

constexpr char text[] = "written on the target\n";

bool write_file(const char *path, const char *data) {
    FILE *f = fopen(path, "w");
    if (f == nullptr) {
        return false;
    }
    const size_t n = strlen(data);
    const bool ok = fwrite(data, 1, n, f) == n;
    return fclose(f) == 0 && ok;
}

bool file_holds(const char *path, const char *data) {
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        return false;
    }
    char buf[128] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    return n == strlen(data) && memcmp(buf, data, n) == 0;
}

bool refused(const char *path, const char *mode) {
    errno = 0;
    FILE *f = fopen(path, mode);
    if (f != nullptr) {
        fclose(f);
        return false;
    }
    return errno != 0;
}

void rooted() {
    check(write_file("out.txt", text), "fopen and fwrite a new file under the root");
    check(file_holds("out.txt", text), "fread gives back what was written");
    check(file_holds("in.txt", "from the host\n"), "fread a file the host put there");
    check(_rename("out.txt", "moved.txt") == 0 && file_holds("moved.txt", text),
          "rename within the root");
    check(remove("moved.txt") == 0 && refused("moved.txt", "r"), "remove within the root");
    check(refused("absent.txt", "r"), "fopen of a missing file fails");
}

void unrooted() {
    check(refused("in.txt", "r"), "without a root fopen for reading fails");
    check(refused("out.txt", "w"), "without a root fopen for writing fails");
    check(remove("in.txt") != 0, "without a root remove fails");
}

void escape(const char *outside) {
    check(refused("../secret.txt", "r"), "a path through .. is refused");
    check(refused("../new.txt", "w"), "creating through .. is refused");
    check(refused(outside, "r"), "an absolute path is refused");
    check(refused("link/secret.txt", "r"), "a symlink out of the root is refused");
    check(refused("link/new.txt", "w"), "creating through a symlink out is refused");
    check(refused("outlink", "a"), "appending through a symlink to a file outside is refused");
    check(remove("../secret.txt") != 0, "remove through .. is refused");
    check(remove(outside) != 0, "remove of an absolute path is refused");
    check(_rename("in.txt", "../stolen.txt") != 0, "rename out of the root is refused");
    check(_rename("../secret.txt", "got.txt") != 0, "rename into the root from outside is refused");
    check(file_holds("in.txt", "from the host\n"), "the root's own file is still there");
}

void echo() {
    char line[128];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        printf("echo: %s", line);
        fflush(stdout);
        if (strcmp(line, "end\n") == 0) {
            break;
        }
    }
    check(!ferror(stdin), "standard input reads line by line");
}

} // namespace

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "rooted";
    const int status = argc > 2 ? atoi(argv[2]) : 0;
    puts("selftest on the target");
    const time_t now = time(nullptr);
    check(now != static_cast<time_t>(-1) && now < 60, "time() counts from the emulator's reset");
    if (strcmp(mode, "rooted") == 0) {
        rooted();
    } else if (strcmp(mode, "unrooted") == 0) {
        unrooted();
    } else if (strcmp(mode, "echo") == 0) {
        echo();
    } else if (strcmp(mode, "escape") == 0) {
        escape(argc > 3 ? argv[3] : "/etc/hostname");
    } else {
        check(false, "a failing case fails the run");
    }
    printf("%d cases, %d failed\n", cases, failed);
    exit(failed == 0 ? status : 1);
}
