// Starts and exits: what any program costs before it does anything.
int main() { return 0; }
