// A breakpoint instruction left in the code, without a debugger.
int main() {
    __asm__ volatile("bkpt #7");
    return 0;
}
