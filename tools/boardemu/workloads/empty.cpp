// Benchmark workload: nothing, so that a peer's start-up and exit can be
// told from the work (make bench-peers).
int main() {
    return 0;
}
