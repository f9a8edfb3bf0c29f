// A jump through a pointer that holds a peripheral address (GPIOA).
int main() {
    __asm__ volatile("bx %0" ::"r"(0x40020001U));
    return 0;
}
