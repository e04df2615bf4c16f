/* Test plug-in with the three entries but no version symbol: built without this header. */
int Initial(const char* home) {
    (void)home;
    return 0;
}
int Process(void* record) {
    (void)record;
    return 0;
}
void Final(void) {}
