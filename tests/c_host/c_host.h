/* The C host's checks and the one thing each build supplies to them. */
#ifndef QO_TESTS_C_HOST_H_
#define QO_TESTS_C_HOST_H_

/* Runs every check; returns the number that failed. */
int c_host_main(void);

/* Writes text to standard output. */
void c_host_write(const char *text);

#endif /* QO_TESTS_C_HOST_H_ */
