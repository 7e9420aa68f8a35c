/* The least a native-messaging host can do: take each frame in and send one fixed answer
 * back, with the same framing and one flush (one write) per answer. host_bench.py measures
 * the bridge against this program, so everything that is not protocol work stays out. */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_FRAME_LEN (1024u * 1024u)

static const char kReply[] =
    "{\"id\":\"t1\",\"ok\":true,\"bridgeVersion\":\"0.4.0\",\"os\":\"macos\",\"powered\":true}";

int main(int argc, char** argv) {
  for (int k = 1; k < argc; ++k) {
    if (strcmp(argv[k], "--version") == 0) {
      puts("floor_host 0.4.0");
      return 0;
    }
  }

  /* The same input buffer size as the bridge, so both make as many read calls. */
  static char input_buffer[64 * 1024];
  setvbuf(stdin, input_buffer, _IOFBF, sizeof input_buffer);

  char* body = malloc(MAX_FRAME_LEN);
  if (body == NULL) return 1;
  const uint32_t reply_len = (uint32_t)(sizeof kReply - 1);

  for (;;) {
    uint32_t len;
    if (fread(&len, sizeof len, 1, stdin) != 1) break; /* end of input */
    if (len > MAX_FRAME_LEN) {
      fprintf(stderr, "floor_host: frame too large: %u bytes\n", (unsigned)len);
      return 1;
    }
    if (len > 0 && fread(body, 1, len, stdin) != len) {
      fprintf(stderr, "floor_host: input ended inside a frame\n");
      return 1;
    }
    if (fwrite(&reply_len, sizeof reply_len, 1, stdout) != 1 || fwrite(kReply, 1, reply_len, stdout) != reply_len ||
        fflush(stdout) != 0) {
      return 1;
    }
  }
  free(body);
  return 0;
}
