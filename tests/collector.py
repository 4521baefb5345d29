#!/usr/bin/env python3
"""Loopback HTTPS collector for the tests.

Listens on 127.0.0.1:PORT, accepts any method and path, reads each request in
full and records it in the --record directory as NNNN.* files (0001, 0002, ...
in the order the requests were read):

  NNNN.method, NNNN.path   request line parts
  NNNN.headers            header lines exactly as received (CRLFs included)
  NNNN.body               body bytes (de-chunked for chunked requests)
  NNNN.keys               form keys in order, one per line
  NNNN.field.KEY          raw bytes of each decoded form value; KEY is
                          percent-escaped except A-Z a-z 0-9 - _ . ~ (the last
                          value wins for a repeated key)
  NNNN.done               empty, written last: the record is complete

The form is decoded as latin-1 so that every byte 0-255 round-trips. Every
file is written under a temporary name and renamed. A request is recorded
before any answer goes out, so a client that got an answer (or an error after
the request was sent) finds its record complete. Connections that fail the
TLS handshake are not recorded.

Modes: normal answers --status with --response as body; stall records and
then never answers; drop records and closes without answering. --fail-first K
treats the first K requests as drop. redirect answers --status with --response
and "Location: /redirected", except that a request for /redirected itself gets
a normal answer; partial sends the head of a normal answer whose
Content-Length promises more than --response, then --response alone, and
closes. --plain listens for plain TCP instead of TLS (--cert and --key are not
used) and records what arrives all the same. Prints "ready" on stdout once
listening; exits cleanly on SIGTERM.

Ends of connections: the collector ends a TLS connection it closes with a
TLS shutdown (its close_notify, then the TCP close), so that a client reads a
clean end of the stream: no answer at all after a drop, an answer shorter
than its length after a partial one. With --abrupt it closes the TCP
connection under TLS without a close_notify instead, as a server that dies or
is cut off does.

Large answers: --answer-bytes N makes the normal answer's body N bytes long,
--response repeated and cut; mode endless answers with --status and then
sends --response over and over (about 100 MiB/s at most), with no length,
until the client goes.

TLS versions: TLS 1.2 and later by default; --tls-version 1.1 (or 1.2) speaks
that version alone, with every cipher the TLS library has (security level 0).
"""

import argparse
import http
import os
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import warnings

kMaxLine = 65536
kMaxHeaderLines = 200
kMaxBody = 256 * 1024 * 1024
kIoTimeout = 30.0
kRedirectTarget = b"/redirected"
kPartialMissing = 1000  # bytes promised by a partial answer but never sent


class BadRequest(Exception):
  pass


class Recorder:
  """Numbers requests and writes their records atomically."""

  def __init__(self, directory):
    self.directory = directory
    self.lock = threading.Lock()
    self.count = 0

  def Next(self):
    with self.lock:
      self.count += 1
      return self.count

  def _Write(self, number, suffix, data):
    final = os.path.join(self.directory, "%04d.%s" % (number, suffix))
    temp = os.path.join(self.directory, ".tmp.%04d.%s" % (number, suffix))
    with open(temp, "wb") as f:
      f.write(data)
    os.rename(temp, final)

  def Record(self, number, method, path, headers, body):
    self._Write(number, "method", method)
    self._Write(number, "path", path)
    self._Write(number, "headers", headers)
    self._Write(number, "body", body)
    pairs = urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True,
                                   strict_parsing=False, encoding="latin-1")
    self._Write(number, "keys", b"".join(k.encode("latin-1") + b"\n" for k, _ in pairs))
    for key, value in pairs:
      name = urllib.parse.quote(key, safe="", encoding="latin-1")
      self._Write(number, "field." + name, value.encode("latin-1"))
    self._Write(number, "done", b"")


def ReadLine(reader):
  line = reader.readline(kMaxLine + 1)
  if len(line) > kMaxLine:
    raise BadRequest("line too long")
  return line


def ReadExactly(reader, size):
  if size > kMaxBody:
    raise BadRequest("body too large")
  data = reader.read(size)
  if len(data) != size:
    raise BadRequest("connection closed inside the body")
  return data


def ReadChunked(reader):
  body = bytearray()
  while True:
    line = ReadLine(reader)
    if not line:
      raise BadRequest("connection closed inside a chunked body")
    try:
      size = int(line.split(b";", 1)[0].strip(), 16)
    except ValueError:
      raise BadRequest("bad chunk size line %r" % line) from None
    if size == 0:
      break
    if len(body) + size > kMaxBody:
      raise BadRequest("body too large")
    body += ReadExactly(reader, size)
    if ReadLine(reader) not in (b"\r\n", b"\n"):
      raise BadRequest("chunk not followed by CRLF")
  while ReadLine(reader) not in (b"\r\n", b"\n", b""):  # trailer fields
    pass
  return bytes(body)


def ReadRequest(conn, reader):
  """Returns (method, path, raw header bytes, body), or None on a clean EOF."""
  request_line = ReadLine(reader)
  if not request_line:
    return None
  parts = request_line.split()
  if len(parts) != 3:
    raise BadRequest("bad request line %r" % request_line)
  method, path, version = parts
  raw_headers = bytearray()
  headers = {}
  for _ in range(kMaxHeaderLines + 1):
    line = ReadLine(reader)
    if line in (b"\r\n", b"\n"):
      break
    if not line:
      raise BadRequest("connection closed inside the headers")
    raw_headers += line
    name, sep, value = line.partition(b":")
    if sep:
      headers.setdefault(name.strip().lower(), value.strip())
  else:
    raise BadRequest("too many header lines")

  if (headers.get(b"expect", b"").lower() == b"100-continue"
      and version.upper() == b"HTTP/1.1"):
    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")

  if b"chunked" in headers.get(b"transfer-encoding", b"").lower():
    body = ReadChunked(reader)
  elif b"content-length" in headers:
    try:
      length = int(headers[b"content-length"])
    except ValueError:
      raise BadRequest("bad Content-Length") from None
    if length < 0:
      raise BadRequest("negative Content-Length")
    body = ReadExactly(reader, length)
  else:
    body = b""
  return method, path, bytes(raw_headers), body


def Answer(conn, status, response, extra_headers=b"", length=None):
  head = ("HTTP/1.1 %d %s\r\n"
          "Content-Type: text/plain\r\n"
          "Content-Length: %d\r\n"
          "Connection: close\r\n" % (status, Reason(status), len(response) if length is None else length)).encode("ascii")
  conn.sendall(head + extra_headers + b"\r\n" + response)


kAnswerChunk = 1 << 20


def RepeatedChunk(response):
  """About kAnswerChunk bytes of response repeated, starting where it starts."""
  unit = response or b"x"
  return unit * max(1, kAnswerChunk // len(unit))


def AnswerLarge(conn, status, response, size):
  """Answers with a body of size bytes: response repeated and cut."""
  head = ("HTTP/1.1 %d %s\r\n"
          "Content-Type: text/plain\r\n"
          "Content-Length: %d\r\n"
          "Connection: close\r\n"
          "\r\n" % (status, Reason(status), size)).encode("ascii")
  conn.sendall(head)
  chunk = RepeatedChunk(response)
  left = size
  while left > 0:
    # Whole units only, so that every chunk starts where response starts.
    part = chunk if left >= len(chunk) else chunk[:left]
    conn.sendall(part)
    left -= len(part)


def AnswerEndless(conn, status, response):
  """Answers with a body that never ends, until the client closes."""
  head = ("HTTP/1.1 %d %s\r\n"
          "Content-Type: text/plain\r\n"
          "Connection: close\r\n"
          "\r\n" % (status, Reason(status))).encode("ascii")
  conn.sendall(head)
  chunk = RepeatedChunk(response)
  try:
    while True:
      conn.sendall(chunk)
      # About 100 MiB/s at most: a client that kept every byte would still
      # fill its memory only at a pace that the test machine can bear.
      time.sleep(0.01)
  except OSError:
    pass  # the client gave up, as it must


def Reason(status):
  try:
    return http.HTTPStatus(status).phrase
  except ValueError:
    return "Status"


def Log(message):
  print("collector: %s" % message, file=sys.stderr, flush=True)


def End(conn, options):
  """Ends a TLS connection that the collector closes, as --abrupt says."""
  if options.plain or options.abrupt:
    return  # the TCP close that follows is all
  try:
    conn.unwrap()  # sends close_notify (and waits for the client's, or its close)
  except (ssl.SSLError, OSError):
    pass  # the client has gone already


def Serve(raw, context, recorder, options):
  raw.settimeout(kIoTimeout)
  try:
    if options.plain:
      conn = raw
    else:
      try:
        conn = context.wrap_socket(raw, server_side=True)
      except (ssl.SSLError, OSError) as e:
        Log("TLS handshake failed: %s" % e)
        return
    with conn, conn.makefile("rb") as reader:
      request = ReadRequest(conn, reader)
      if request is None:
        return
      number = recorder.Next()
      recorder.Record(number, *request)
      mode = "drop" if number <= options.fail_first else options.mode
      if mode == "normal" and options.answer_bytes > 0:
        AnswerLarge(conn, options.status, options.response, options.answer_bytes)
      elif mode == "normal":
        Answer(conn, options.status, options.response)
      elif mode == "endless":
        AnswerEndless(conn, options.status, options.response)
      elif mode == "stall":
        threading.Event().wait()  # until the process is ended
      elif mode == "redirect":
        if request[1] == kRedirectTarget:
          Answer(conn, 200, options.response)
        else:
          Answer(conn, options.status, options.response, b"Location: " + kRedirectTarget + b"\r\n")
      elif mode == "partial":
        Answer(conn, options.status, options.response, length=len(options.response) + kPartialMissing)
      # drop: the connection ends unanswered.
      End(conn, options)
  except (BadRequest, OSError) as e:
    Log("request failed: %s" % e)
  finally:
    raw.close()


def ParseArguments():
  parser = argparse.ArgumentParser(description="Loopback HTTPS test collector.")
  parser.add_argument("--port", type=int, required=True)
  parser.add_argument("--cert", required=True)
  parser.add_argument("--key", required=True)
  parser.add_argument("--record", required=True)
  parser.add_argument("--status", type=int, default=200)
  parser.add_argument("--mode", choices=("normal", "stall", "drop",
                                         "redirect", "partial", "endless"), default="normal")
  parser.add_argument("--fail-first", type=int, default=0)
  parser.add_argument("--response", default="ok")
  parser.add_argument("--plain", action="store_true")
  parser.add_argument("--answer-bytes", type=int, default=0)
  parser.add_argument("--abrupt", action="store_true")
  parser.add_argument("--tls-version", choices=("1.1", "1.2"))
  options = parser.parse_args()
  options.response = os.fsencode(options.response)  # the argument's own bytes
  return options


def OnSigterm(signum, frame):
  raise SystemExit(0)


def main():
  options = ParseArguments()
  signal.signal(signal.SIGTERM, OnSigterm)
  if not os.path.isdir(options.record):
    Log("record directory %s does not exist" % options.record)
    return 2

  context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
  context.minimum_version = ssl.TLSVersion.TLSv1_2
  if options.tls_version:
    # That version alone, with every cipher the library has (security level
    # 0), so that only the version can make a client refuse it.
    with warnings.catch_warnings():
      warnings.simplefilter("ignore", DeprecationWarning)
      version = {"1.1": ssl.TLSVersion.TLSv1_1, "1.2": ssl.TLSVersion.TLSv1_2}[options.tls_version]
      context.minimum_version = version
      context.maximum_version = version
    context.set_ciphers("DEFAULT@SECLEVEL=0")
  try:
    if not options.plain:
      context.load_cert_chain(options.cert, options.key)
  except (OSError, ssl.SSLError) as e:
    Log("cannot load %s / %s: %s" % (options.cert, options.key, e))
    return 2

  recorder = Recorder(options.record)
  with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
      listener.bind(("127.0.0.1", options.port))
    except OSError as e:
      Log("cannot listen on 127.0.0.1:%d: %s" % (options.port, e))
      return 3
    listener.listen(16)
    print("ready", flush=True)
    while True:
      raw, _ = listener.accept()
      threading.Thread(target=Serve, args=(raw, context, recorder, options),
                       daemon=True).start()


if __name__ == "__main__":
  try:
    sys.exit(main())
  except KeyboardInterrupt:
    sys.exit(0)
