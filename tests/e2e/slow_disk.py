"""A disk for the emulated PC that writes as slowly as a reader's card: a
small NBD server on a Unix socket, serving one image file, that stays busy
len/W seconds for every write of len bytes, one write after another, and
gives no credit for the time it stood idle. (QEMU's own write throttling is
a token bucket that banks idle time: under it a writer that waits for every
write of its own looks as fast as one that keeps the disk busy.) Reads and
flushes cost nothing beyond the writes before them.

    server = SlowDisk(image, socket_path, bytes_per_second)  # None: unthrottled
    server.start() ... server.stop()

QEMU attaches it as a virtio disk:
    -blockdev driver=nbd,server.type=unix,server.path=SOCKET,node-name=slow
    -device virtio-blk-pci,drive=slow

Only what QEMU's client needs of the fixed newstyle handshake is answered:
NBD_OPT_GO (and NBD_OPT_EXPORT_NAME), every other option is refused as
unsupported, so replies stay simple.
"""
import os
import queue
import socket
import struct
import threading
import time

NBDMAGIC = 0x4E42444D41474943
IHAVEOPT = 0x49484156454F5054
REPLY_MAGIC = 0x3E889045565A9
REQUEST_MAGIC = 0x25609513
SIMPLE_REPLY_MAGIC = 0x67446698

FLAG_FIXED_NEWSTYLE, FLAG_NO_ZEROES = 1, 2
OPT_EXPORT_NAME, OPT_ABORT, OPT_GO = 1, 2, 7
REP_ACK, REP_INFO, REP_ERR_UNSUP = 1, 3, (1 << 31) + 1
INFO_EXPORT = 0
TX_HAS_FLAGS, TX_SEND_FLUSH, TX_SEND_FUA = 1, 4, 8
CMD_READ, CMD_WRITE, CMD_DISC, CMD_FLUSH = 0, 1, 2, 3
EIO, EINVAL = 5, 22


def read_exact(conn, n):
    data = bytearray()
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return bytes(data)


class SlowDisk:
    def __init__(self, image, socket_path, bytes_per_second=None):
        self.image, self.socket_path, self.rate = image, socket_path, bytes_per_second
        self.size = os.path.getsize(image)
        self.written = 0          # bytes written, all connections
        self.busy_seconds = 0.0   # time spent being busy with writes
        self.listener = None
        self.thread = None

    def start(self):
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.socket_path)
        self.listener.listen(1)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def stop(self):
        if self.listener is not None:
            self.listener.close()
            self.listener = None
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)

    def _serve(self):
        while self.listener is not None:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                try:
                    if self._handshake(conn):
                        self._transmit(conn)
                except (EOFError, OSError):
                    pass

    def _handshake(self, conn):
        conn.sendall(struct.pack(">QQH", NBDMAGIC, IHAVEOPT, FLAG_FIXED_NEWSTYLE | FLAG_NO_ZEROES))
        (client_flags,) = struct.unpack(">I", read_exact(conn, 4))
        no_zeroes = client_flags & FLAG_NO_ZEROES
        tx_flags = TX_HAS_FLAGS | TX_SEND_FLUSH | TX_SEND_FUA
        while True:
            magic, option, length = struct.unpack(">QII", read_exact(conn, 16))
            if magic != IHAVEOPT:
                return False
            read_exact(conn, length)  # the export's name: there is only one
            if option == OPT_EXPORT_NAME:
                conn.sendall(struct.pack(">QH", self.size, tx_flags) + (b"" if no_zeroes else bytes(124)))
                return True
            if option == OPT_ABORT:
                conn.sendall(struct.pack(">QIII", REPLY_MAGIC, option, REP_ACK, 0))
                return False
            if option == OPT_GO:
                info = struct.pack(">HQH", INFO_EXPORT, self.size, tx_flags)
                conn.sendall(struct.pack(">QIII", REPLY_MAGIC, option, REP_INFO, len(info)) + info)
                conn.sendall(struct.pack(">QIII", REPLY_MAGIC, option, REP_ACK, 0))
                return True
            conn.sendall(struct.pack(">QIII", REPLY_MAGIC, option, REP_ERR_UNSUP, 0))

    def _transmit(self, conn):
        """Requests are taken off the socket as they come, each with the
        moment it came, and served one after another: a write starts when
        it has come and the one before it is done, whichever is later, and
        is done len/W after that. The moments are the disk's own, not when
        this thread woke up: a late wake-up of the harness costs the guest
        nothing."""
        requests = queue.Queue()

        def take():
            try:
                while True:
                    header = read_exact(conn, 28)
                    came = time.monotonic()
                    magic, _flags, kind, handle, offset, length = struct.unpack(">IHHQQI", header)
                    if magic != REQUEST_MAGIC or kind == CMD_DISC:
                        break
                    data = read_exact(conn, length) if kind == CMD_WRITE else b""
                    requests.put((came, kind, handle, offset, length, data))
            except (EOFError, OSError):
                pass
            requests.put(None)

        reader = threading.Thread(target=take, daemon=True)
        reader.start()
        fd = os.open(self.image, os.O_RDWR)
        busy_until = 0.0
        try:
            while (request := requests.get()) is not None:
                came, kind, handle, offset, length, data = request
                error, payload = 0, b""
                if offset + length > self.size:
                    error = EINVAL
                elif kind == CMD_WRITE:
                    if self.rate:
                        busy_until = max(busy_until, came) + length / self.rate
                        self.busy_seconds += length / self.rate
                        while (left := busy_until - time.monotonic()) > 0:
                            time.sleep(left)
                    os.pwrite(fd, data, offset)
                    self.written += length
                elif kind == CMD_READ:
                    payload = os.pread(fd, length, offset)
                elif kind != CMD_FLUSH:
                    error = EINVAL
                conn.sendall(struct.pack(">IIQ", SIMPLE_REPLY_MAGIC, error, handle) + (b"" if error else payload))
        finally:
            os.close(fd)
