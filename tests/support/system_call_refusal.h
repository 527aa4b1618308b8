/* A seccomp filter that refuses one system call with EPERM, as the filters
 * of container runtimes refuse io_uring: for the refuse_syscall program and
 * for tests that refuse a call in a child of their own. */
#ifndef KUVO_TEST_SYSTEM_CALL_REFUSAL_H
#define KUVO_TEST_SYSTEM_CALL_REFUSAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Refuses system call `number` to this thread and every thread and program
 * it starts from now on: 0, or -1 with errno set. */
int refuse_system_call(unsigned number);

#ifdef __cplusplus
}
#endif

#endif
