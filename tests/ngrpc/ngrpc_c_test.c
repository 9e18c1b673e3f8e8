/* The exported gRPC client against a real gRPC server (python3-grpcio),
 * through the public C header alone. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quendalith/c_ngrpc.h"

/* Failed checks are counted and the run goes on; main turns a non-zero count into exit code 1. */
static int failures = 0;
/* The do/while wrapper makes the macro a single statement, usable in an unbraced if. The condition
   is evaluated once, so calls with side effects may stand inside it. */
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

/* Both stay at -1 until start_peer sets them, and stop_peer skips whatever was never started. */
static pid_t peer_pid = -1;
static int peer_stdin = -1;

/* Starts the server and returns its port (0 on failure). */
static int start_peer(const char* script) {
  /* `out` carries the server's output to the test, and `in` is the server's standard input. */
  int out[2], in[2];
  char line[64] = {0};
  int port = 0;
  FILE* reader;
  if (pipe(out) != 0 || pipe(in) != 0) return 0;
  peer_pid = fork();
  if (peer_pid == 0) {
    dup2(out[1], 1);
    dup2(in[0], 0);
    /* The child must drop its copy of in[1] in particular: while any write end is open, its
       standard input never reaches end of file. */
    close(out[0]); close(out[1]); close(in[0]); close(in[1]);
    execl("/usr/bin/python3", "/usr/bin/python3", script, (char*)NULL);
    /* Reached only if execl fails. _exit skips the exit handlers and stdio buffers inherited from
       the parent. */
    _exit(127);
  }
  /* With the parent's write end closed, fgets sees end of file when the child dies early and does
     not block forever. */
  close(out[1]);
  close(in[0]);
  peer_stdin = in[1];
  reader = fdopen(out[0], "r");
  /* Waits for the first line: "PORT 50051" yields 50051, while end of file or any other text
     leaves 0, the failure value. */
  if (reader != NULL && fgets(line, sizeof line, reader) != NULL) sscanf(line, "PORT %d", &port);
  if (reader != NULL) fclose(reader);
  return port;
}

static void stop_peer(void) {
  int status = 0;
  /* Closing comes before waiting: the server sees end of file on its input, whereas waiting first
     would hang on a server that runs until then. */
  if (peer_stdin >= 0) close(peer_stdin);
  if (peer_pid > 0) waitpid(peer_pid, &status, 0);
}

/* A loopback port with nothing listening. */
static int closed_port(void) {
  struct sockaddr_in address;
  socklen_t length = sizeof address;
  /* The socket is bound, so that the kernel picks a port, but never listens, and it is closed
     before the port is used. */
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (struct sockaddr*)&address, sizeof address);
  getsockname(fd, (struct sockaddr*)&address, &length);
  port = ntohs(address.sin_port);
  close(fd);
  return port;
}

/* One unary call; returns the final status code and copies the response
 * (at most `capacity` bytes) and its length. */
static int call(Ngrpc_Channel* channel, const char* method, const char* request,
                const Ngrpc_CallParameters* parameters, char* response, size_t capacity,
                uint32_t* length, char* message, size_t message_capacity) {
  Ngrpc_Call* c = Ngrpc_MakeCall(channel, method, parameters);
  Ngrpc_Buffer buffer;
  Ngrpc_Status status;
  int code;
  *length = 0;
  /* A failed send skips the receive, but the call is still finished and destroyed, so the reason
     is reported in the status. */
  if (Ngrpc_Send(c, (const uint8_t*)request, (uint32_t)strlen(request))) {
    buffer = Ngrpc_Receive(c);
    if (buffer.data != NULL) {
      *length = buffer.length;
      /* Long responses are cut to `capacity`, while *length keeps the full size. No terminator is
         added. */
      if (response != NULL) memcpy(response, buffer.data, buffer.length < capacity ? buffer.length : capacity);
    }
  }
  status = Ngrpc_FinishCall(c);
  code = status.code;
  /* Both the response and the message are copied out before the call is destroyed, so the caller's
     buffers do not depend on its lifetime. */
  if (message != NULL) snprintf(message, message_capacity, "%s", status.message);
  Ngrpc_DestroyCall(c);
  return code;
}

int main(void) {
  const char* script = getenv("QW_NGRPC_GRPC_SERVER");
  Ngrpc_ChannelParameters plain = {5000, 0, NULL};
  Ngrpc_Channel* channel;
  char response[4096];
  char message[256];
  uint32_t length = 0;
  int port = start_peer(script != NULL ? script : "grpc_server.py");
  if (port == 0) {
    fprintf(stderr, "grpc server did not start\n");
    return 1;
  }
  channel = Ngrpc_Create("127.0.0.1", (uint32_t)port, &plain);
  CHECK(Ngrpc_GetStatus(channel).code == 0);

  { /* echo */
    CHECK(call(channel, "/test.Echo/Echo", "hello", NULL, response, sizeof response, &length,
               NULL, 0) == 0);
    CHECK(length == 5 && memcmp(response, "hello", 5) == 0);
  }
  { /* metadata: keys are sent lower-cased, duplicates in order */
    Ngrpc_Metadata metadata[3] = {{"x-one", "1"}, {"X-Two", "b"}, {"x-one", "2"}};
    Ngrpc_CallParameters parameters = {5000, 3, metadata};
    /* Zeroing the buffer and passing one byte less than its size guarantees a terminator for
       strstr. */
    memset(response, 0, sizeof response);
    CHECK(call(channel, "/test.Echo/Metadata", "", &parameters, response, sizeof response - 1,
               &length, NULL, 0) == 0);
    CHECK(strstr(response, "x-one=1\nx-one=2\n") != NULL);
    CHECK(strstr(response, "x-two=b\n") != NULL);
    CHECK(strstr(response, "user-agent=grpc-c++-ngrpc/0.1.0 (quendalith)") != NULL);
  }
  { /* server error with status and message */
    /* The request tells the server what to answer: status 5 with the text after the colon. */
    CHECK(call(channel, "/test.Echo/Fail", "5:gone away", NULL, NULL, 0, &length, message,
               sizeof message) == 5);
    CHECK(strcmp(message, "gone away") == 0);
    /* 12 is UNIMPLEMENTED, for a method the server does not have. */
    CHECK(call(channel, "/test.Echo/Nope", "", NULL, NULL, 0, &length, NULL, 0) == 12);
  }
  { /* deadline: the server sleeps past the call's time-out */
    /* 200 ms against a sleep of 3000 ms; 4 is DEADLINE_EXCEEDED. */
    Ngrpc_CallParameters parameters = {200, 0, NULL};
    CHECK(call(channel, "/test.Echo/Sleep", "3000", &parameters, NULL, 0, &length, NULL, 0) == 4);
    /* the channel stays usable */
    CHECK(call(channel, "/test.Echo/Echo", "again", NULL, NULL, 0, &length, NULL, 0) == 0);
  }
  { /* 16 MiB response: needs the client's WINDOW_UPDATEs */
    Ngrpc_CallParameters parameters = {60000, 0, NULL};
    /* Uses the API directly, because the helper above would copy out only the part that fits the
       caller's buffer. */
    Ngrpc_Call* c = Ngrpc_MakeCall(channel, "/test.Echo/Big", &parameters);
    Ngrpc_Buffer buffer;
    uint32_t i, bad = 0;
    CHECK(Ngrpc_Send(c, (const uint8_t*)"16777216", 8) == 1);
    buffer = Ngrpc_Receive(c);
    CHECK(buffer.length == 16777216u);
    /* Byte i must equal i % 251. As 251 is prime, the pattern does not line up with power-of-two
       chunks, so a lost or swapped chunk shows as mismatches. */
    for (i = 0; buffer.data != NULL && i < buffer.length; ++i) bad += buffer.data[i] != i % 251;
    CHECK(bad == 0);
    CHECK(Ngrpc_FinishCall(c).code == 0);
    Ngrpc_DestroyCall(c);
  }
  { /* empty response; second Receive fails */
    Ngrpc_Call* c = Ngrpc_MakeCall(channel, "/test.Echo/Echo", NULL);
    Ngrpc_Buffer buffer;
    CHECK(Ngrpc_Send(c, (const uint8_t*)"", 0) == 1);
    buffer = Ngrpc_Receive(c);
    /* An empty message has non-null data and length 0; null data means there was no message. The
       second Receive below gives the latter. */
    CHECK(buffer.data != NULL && buffer.length == 0);
    buffer = Ngrpc_Receive(c);
    CHECK(buffer.data == NULL && buffer.length == 0);
    CHECK(Ngrpc_FinishCall(c).code == 0);
    /* Finishing again must return the same result. */
    CHECK(Ngrpc_FinishCall(c).code == 0);
    Ngrpc_DestroyCall(c);
  }
  { /* finish before send; destroy the middle one of three calls */
    Ngrpc_Call* a = Ngrpc_MakeCall(channel, "/test.Echo/Echo", NULL);
    Ngrpc_Call* b = Ngrpc_MakeCall(channel, "/test.Echo/Echo", NULL);
    Ngrpc_Call* c = Ngrpc_MakeCall(channel, "/test.Echo/Echo", NULL);
    /* 1 is CANCELLED: a call finished before anything was sent counts as given up by the client. */
    Ngrpc_Status status = Ngrpc_FinishCall(b);
    CHECK(status.code == 1 && strcmp(status.message, "client terminated call early") == 0);
    Ngrpc_DestroyCall(b);
    /* The neighbours of the destroyed call must still work. */
    CHECK(Ngrpc_Send(a, (const uint8_t*)"a", 1) == 1);
    CHECK(Ngrpc_Receive(a).length == 1);
    CHECK(Ngrpc_Send(c, (const uint8_t*)"cc", 2) == 1);
    CHECK(Ngrpc_Receive(c).length == 2);
    CHECK(Ngrpc_FinishCall(c).code == 0);
    /* a and c stay for Ngrpc_Destroy to free */
  }
  { /* unusable arguments are refused (100 with a text), never sent and
     * never thrown: the channel stays usable */
    const Ngrpc_Metadata timeout_key[1] = {{"Grpc-Timeout", "1S"}};
    const Ngrpc_Metadata null_key[1] = {{NULL, "v"}};
    const Ngrpc_Metadata null_value[1] = {{"k", NULL}};
    Ngrpc_CallParameters with_timeout_key = {5000, 1, timeout_key};
    Ngrpc_CallParameters with_null_key = {5000, 1, null_key};
    Ngrpc_CallParameters with_null_value = {5000, 1, null_value};
    /* Claims two entries but has no array to read them from. */
    Ngrpc_CallParameters null_array = {5000, 2, NULL};
    /* `text` is only the beginning of the expected message, since the comparison below stops at
       its length. */
    struct { const char* method; const Ngrpc_CallParameters* parameters; const char* text; } cases[] = {
        {NULL, NULL, "method is null"},
        {"", NULL, "method is empty"},
        {"/test.Echo/Echo\r\nx-injected: 1", NULL, "method contains CR or LF"},
        {"/test.Echo/Echo\n", NULL, "method contains CR or LF"},
        {"/test.Echo/Echo", &with_timeout_key, "cannot manually override header 'Grpc-Timeout'"},
        {"/test.Echo/Echo", &with_null_key, "metadata entry 0 has a null key"},
        {"/test.Echo/Echo", &with_null_value, "metadata entry 0 has a null value"},
        {"/test.Echo/Echo", &null_array, "metadata is null but metadata_count is not 0"},
    };
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
      CHECK(call(channel, cases[i].method, "x", cases[i].parameters, NULL, 0, &length, message,
                 sizeof message) == 100);
      CHECK(strncmp(message, cases[i].text, strlen(cases[i].text)) == 0);
      /* CHECK prints just its expression, so the actual message is printed here. */
      if (strncmp(message, cases[i].text, strlen(cases[i].text)) != 0) {
        fprintf(stderr, "case %u: %s\n", (unsigned)i, message);
      }
    }
    CHECK(call(channel, "/test.Echo/Echo", "still", NULL, NULL, 0, &length, NULL, 0) == 0);
  }
  Ngrpc_Destroy(channel);

  { /* connection refused */
    Ngrpc_Status status;
    Ngrpc_Call* c;
    /* A failed connection still yields a channel, which carries the error as its status. */
    channel = Ngrpc_Create("127.0.0.1", (uint32_t)closed_port(), &plain);
    status = Ngrpc_GetStatus(channel);
    /* an unreachable host (UNAVAILABLE), not an internal error */
    CHECK(status.code == 14);
    CHECK(strncmp(status.message, "error connecting to 127.0.0.1:", 30) == 0);
    CHECK(strstr(status.message, "connection refused") != NULL);
    /* a call on the failed channel fails with its status */
    c = Ngrpc_MakeCall(channel, "/test.Echo/Echo", NULL);
    CHECK(Ngrpc_Send(c, (const uint8_t*)"x", 1) == 0);
    CHECK(Ngrpc_Receive(c).data == NULL);
    CHECK(Ngrpc_FinishCall(c).code == status.code);
    Ngrpc_Destroy(channel);
  }
  { /* ports beyond 16 bits are refused, not wrapped */
    /* Cut to 16 bits, this number would be the running server's own port, and the connection would
       succeed. Code 100 shows that the value was refused beforehand. */
    channel = Ngrpc_Create("127.0.0.1", 65536u + (uint32_t)port, &plain);
    CHECK(Ngrpc_GetStatus(channel).code == 100);
    Ngrpc_Destroy(channel);
    /* Destroying null is allowed and does nothing. */
    Ngrpc_Destroy(NULL);
  }
  CHECK(strcmp(Ngrpc_StatusCodeToString(0), "OK") == 0);
  CHECK(strcmp(Ngrpc_StatusCodeToString(16), "UNAUTHENTICATED") == 0);
  CHECK(strcmp(Ngrpc_StatusCodeToString(100), "NGRPC_CLIENT_ERROR") == 0);
  /* 17 and -1 lie just outside the standard codes 0 to 16, so both must fall back to the
     placeholder text. */
  CHECK(strcmp(Ngrpc_StatusCodeToString(17), "(UNKNOWN NGRPC STATUS CODE)") == 0);
  CHECK(strcmp(Ngrpc_StatusCodeToString(-1), "(UNKNOWN NGRPC STATUS CODE)") == 0);
  CHECK(strncmp(Ngrpc_GetQuendalithRootCertificate(), "-----BEGIN CERTIFICATE-----\n", 28) == 0);

  /* Runs before the result is examined, so the server is reaped whether or not checks failed. */
  stop_peer();
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  puts("ngrpc C API against grpcio: ok");
  return 0;
}
