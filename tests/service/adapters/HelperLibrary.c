/*
 * HelperLibrary: a library an adapter loads from a place of its own (the
 * adapter-host tests put it at /tmp/helper.so). Its constructor says so on
 * standard output, so that a test sees every process it runs in.
 */
#include <stdio.h>

__attribute__((constructor)) static void announce(void)
{
    printf("Helper library loaded\n");
    fflush(stdout);
}
