/* Start-up baseline: a C program that answers the bench's three lines (initialize,
 * notifications/initialized, tools/list) with canned text, then waits for the end of
 * its input. startup.py captures kestrune's two answer lines and compiles this file
 * with them embedded (-include of a generated header defining CANNED_INITIALIZE and
 * CANNED_TOOLS_LIST), so the baseline does no file I/O of its own. */
#include <unistd.h>

#ifndef CANNED_INITIALIZE
#error "compile with -include canned_answers.h (written by startup.py)"
#endif

static const char initialize_answer[] = CANNED_INITIALIZE;
static const char tools_list_answer[] = CANNED_TOOLS_LIST;

static int write_all(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

int main(void) {
  char buf[65536];
  int lines = 0;
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') continue;
      ++lines;
      if (lines == 1 && write_all(initialize_answer, sizeof initialize_answer - 1) != 0) return 1;
      if (lines == 3 && write_all(tools_list_answer, sizeof tools_list_answer - 1) != 0) return 1;
    }
  }
  return n < 0 ? 1 : 0;
}
