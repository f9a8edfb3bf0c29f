// Code that returns through LR as it was at reset (0xFFFFFFFF), as a reset
// handler that returns does.
int main() {
    __asm__ volatile("mov lr, %0\n"
                     "bx lr\n" ::"r"(0xFFFFFFFFU)
                     : "lr");
    return 0;
}
