/* A program for the launcher's tests: "marker FILE ARGS..." writes its arguments and its
 * LD_PRELOAD to FILE, one per line. Built twice, dynamically and statically; that the file
 * appears at all shows that the launcher started it. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    FILE* file = fopen(argv[1], "w");
    if (!file)
        return 3;
    for (int i = 2; i < argc; ++i)
        fprintf(file, "arg %s\n", argv[i]);
    const char* preload = getenv("LD_PRELOAD");
    fprintf(file, "LD_PRELOAD %s\n", preload ? preload : "(unset)");
    return fclose(file) == 0 ? 0 : 4;
}
