/* line_floor: the least a Modbus RTU master does to poll one concentrator every 900 ms, the floor
 * that line_bench sets the program's CPU per poll and context switches against. One thread: sleep to
 * the tick, write the request, wait for the reply, check its CRC, decode its floats; nothing else.
 *   line_floor DEVICE SLAVE POINTS SECONDS [sleep-wire]
 * With sleep-wire it sleeps until the request and its reply would have crossed a 9600 8E1 line
 * before it looks for the reply, so that a paced line hands it over in one read. It prints the polls
 * and the good replies when SECONDS have passed. */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum { kTickNs = 900000000, kReplyTimeoutNs = 1000000000, kRequestBytes = 8, kBitsPerByte = 11, kBaud = 9600 };
static const int64_t kSecondNs = 1000000000;

static uint16_t crcTable[256];

static void fillCrcTable(void) {
  for (unsigned byte = 0; byte < 256; ++byte) {
    uint16_t crc = (uint16_t)byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : (uint16_t)(crc >> 1);
    crcTable[byte] = crc;
  }
}

static uint16_t crc16(const uint8_t* bytes, size_t size) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < size; ++i) crc = (uint16_t)((crc >> 8) ^ crcTable[(crc ^ bytes[i]) & 0xFF]);
  return crc;
}

static int64_t now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * kSecondNs + t.tv_nsec;
}

static void sleepUntil(int64_t deadline) {
  const struct timespec until = {(time_t)(deadline / kSecondNs), (long)(deadline % kSecondNs)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR) {
  }
}

static int openLine(const char* device) {
  const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct termios t;
  if (fd < 0 || tcgetattr(fd, &t) != 0) return -1;
  cfmakeraw(&t);
  cfsetspeed(&t, B9600);
  t.c_cflag |= CLOCAL | CREAD | PARENB;
  t.c_cflag &= ~(tcflag_t)(PARODD | CSTOPB);
  /* A pseudo-terminal keeps no parity bit, and glibc says so with EINVAL once the rest is set. */
  return tcsetattr(fd, TCSANOW, &t) == 0 || errno == EINVAL ? fd : -1;
}

/* Function 3 from register 4, two registers a point. */
static void buildRequest(uint8_t request[kRequestBytes], int slave, int points) {
  const int registers = 2 * points;
  const uint8_t head[6] = {(uint8_t)slave, 3, 0, 4, (uint8_t)(registers >> 8), (uint8_t)registers};
  memcpy(request, head, sizeof head);
  const uint16_t crc = crc16(request, 6);
  request[6] = (uint8_t)(crc & 0xFF);
  request[7] = (uint8_t)(crc >> 8);
}

/* Reads until `expected` bytes are in or `deadline` passes; how many came. */
static size_t readReply(int fd, uint8_t* reply, size_t expected, int64_t deadline) {
  size_t got = 0;
  while (got < expected) {
    const int64_t left = deadline - now();
    if (left <= 0) break;
    struct pollfd in = {fd, POLLIN, 0};
    if (poll(&in, 1, (int)((left + 999999) / 1000000)) <= 0) continue;
    const ssize_t n = read(fd, reply + got, expected - got);
    if (n > 0) got += (size_t)n;
  }
  return got;
}

static volatile float sink;

/* The reply's floats, most significant byte first, into the sink; whether the reply was whole. */
static int decodeReply(const uint8_t* reply, size_t got, size_t expected, int points) {
  if (got != expected || crc16(reply, got - 2) != (uint16_t)(reply[got - 2] | reply[got - 1] << 8)) return 0;
  for (int point = 0; point < points; ++point) {
    const uint8_t* b = reply + 3 + 4 * point;
    const uint32_t bits = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    float value;
    memcpy(&value, &bits, sizeof value);
    sink = value;
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 5 || (argc == 6 && strcmp(argv[5], "sleep-wire") != 0) || argc > 6) {
    fputs("usage: line_floor DEVICE SLAVE POINTS SECONDS [sleep-wire]\n", stderr);
    return 2;
  }
  const int slave = atoi(argv[2]), points = atoi(argv[3]);
  const int64_t seconds = atoi(argv[4]);
  const int sleepWire = argc == 6;
  if (slave < 1 || slave > 247 || points < 1 || points > 60 || seconds < 1) {
    fputs("line_floor: SLAVE 1-247, POINTS 1-60, SECONDS from 1\n", stderr);
    return 2;
  }
  const int fd = openLine(argv[1]);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  fillCrcTable();
  uint8_t request[kRequestBytes], reply[5 + 4 * 60];
  buildRequest(request, slave, points);
  const size_t expected = 5 + 4 * (size_t)points;
  const int64_t wireNs = (int64_t)(kRequestBytes + expected) * kBitsPerByte * kSecondNs / kBaud;

  const int64_t start = now(), end = start + seconds * kSecondNs;
  long polls = 0, good = 0;
  for (int64_t tick = start + kTickNs; tick < end; tick += kTickNs, ++polls) {
    sleepUntil(tick);
    if (write(fd, request, kRequestBytes) != kRequestBytes) continue;
    const int64_t written = now();
    if (sleepWire) sleepUntil(written + wireNs);
    good += decodeReply(reply, readReply(fd, reply, expected, written + kReplyTimeoutNs), expected, points);
  }
  printf("%ld polls, %ld good replies\n", polls, good);
  return 0;
}
