// A supervisor call, with no handler for it anywhere.
int main() {
    __asm__ volatile("svc #3");
    return 0;
}
