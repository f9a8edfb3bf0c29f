// The idle loop of a tickless firmware: sleep until an interrupt, with none
// enabled.
int main() {
    for (;;) {
        __asm__ volatile("wfi");
    }
}
