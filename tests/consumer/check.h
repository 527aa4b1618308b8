/* The one check of the C programs that use the installed engine: says
 * where it failed, and makes the function it is in return 1. */
#ifndef KUVO_CONSUMER_CHECK_H
#define KUVO_CONSUMER_CHECK_H

#include <stdio.h>

#define CHECK(condition)                                                    \
    do {                                                                    \
        if (!(condition)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
            return 1;                                                       \
        }                                                                   \
    } while (0)

#endif
