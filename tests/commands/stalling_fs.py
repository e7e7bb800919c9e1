"""A file system whose files stop delivering bytes: a FUSE server spoken to directly over
/dev/fuse, as the kernel's FUSE protocol (7.31) says, with no library. Each file serves its first
bytes and then never answers a read again, as a network share whose server went away does; its
size says there is more. Mounted in a mount namespace of this process's own, so nothing of it is
seen outside this test and its children, and nothing is left mounted when the test ends.

  with StallingFs({"kept.txt": (b"first bytes", 1 << 20)}) as fs:
      fs.path("kept.txt")   # reads b"first bytes", then the next read blocks until the end

A read held so is given up (EINTR) when its reader is interrupted by a signal, a kill among
them, as a FUSE server that honours interrupts does: no other signal reaches a read that has been
sent to the server, so without that a killed reader could not end. On leaving, the server closes
its end: every read still waiting fails, and the mount is taken away.
"""
import ctypes
import errno
import os
import select
import struct
import tempfile
import threading

CLONE_NEWNS = 0x00020000
MS_NOSUID, MS_NODEV, MS_REC, MS_PRIVATE, MNT_DETACH = 2, 4, 0x4000, 0x40000, 2

LOOKUP, FORGET, GETATTR, OPEN, READ, STATFS, RELEASE, FLUSH, INIT = 1, 2, 3, 14, 15, 17, 18, 25, 26
OPENDIR, READDIR, RELEASEDIR, INTERRUPT, DESTROY, BATCH_FORGET = 27, 28, 29, 36, 38, 42
NO_REPLY = (FORGET, BATCH_FORGET)
FOPEN_DIRECT_IO = 1  # every read comes to the server, none from the page cache

IN_HEADER = struct.Struct("<IIQQIIIHH")   # len, opcode, unique, nodeid, uid, gid, pid, extlen, pad
OUT_HEADER = struct.Struct("<IiQ")         # len, error, unique
ATTR = struct.Struct("<QQQQQQIIIIIIIIII")  # ino size blocks atime mtime ctime (ns x3) mode nlink uid gid rdev blksize flags
READ_IN = struct.Struct("<QQIIQII")        # fh offset size read_flags lock_owner flags pad

_libc = ctypes.CDLL(None, use_errno=True)


def private_mounts():
    """This process (and the children it starts from now on) in a mount namespace of its own;
    False where that is not allowed (not root)."""
    if _libc.unshare(CLONE_NEWNS) != 0:
        return False
    return _libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) == 0


class StallingFs:
    def __init__(self, files):
        """`files`: name -> (the bytes served, the size the file says it has)."""
        self.files = {name.encode(): (data, size) for name, (data, size) in files.items()}
        self.inodes = {i + 2: name for i, name in enumerate(self.files)}
        self.held = []  # reads never answered
        self.reads = 0

    def path(self, name):
        return os.path.join(self.mountpoint, name)

    def __enter__(self):
        self.mountpoint = tempfile.mkdtemp(prefix="vortell-stalling-")
        self.fd = os.open("/dev/fuse", os.O_RDWR)
        opts = f"fd={self.fd},rootmode=40000,user_id=0,group_id=0".encode()
        if _libc.mount(b"vortell-stalling", self.mountpoint.encode(), b"fuse", MS_NOSUID | MS_NODEV, opts) != 0:
            err = ctypes.get_errno()
            os.close(self.fd)
            os.rmdir(self.mountpoint)
            raise OSError(err, f"mount fuse: {os.strerror(err)}")
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        # The server's thread leaves its wait first: the last close of the device is what aborts
        # the connection, so that the reads still held fail.
        os.write(self.stop_w, b"x")
        self.thread.join(10)
        os.close(self.fd)
        os.close(self.stop_r)
        os.close(self.stop_w)
        _libc.umount2(self.mountpoint.encode(), MNT_DETACH)
        os.rmdir(self.mountpoint)

    def _reply(self, unique, error=0, body=b""):
        try:
            os.write(self.fd, OUT_HEADER.pack(OUT_HEADER.size + len(body), error, unique) + body)
        except OSError:
            pass  # the request was interrupted meanwhile, or the connection is gone

    def _attr(self, ino):
        if ino == 1:
            return ATTR.pack(1, 0, 0, 0, 0, 0, 0, 0, 0, 0o40755, 2, 0, 0, 0, 4096, 0)
        _, size = self.files[self.inodes[ino]]
        return ATTR.pack(ino, size, (size + 511) // 512, 0, 0, 0, 0, 0, 0, 0o100644, 1, 0, 0, 0, 4096, 0)

    def _serve(self):
        while True:
            ready, _, _ = select.select([self.fd, self.stop_r], [], [])
            if self.stop_r in ready:
                return
            try:
                raw = os.read(self.fd, (1 << 20) + 4096)
            except OSError as e:
                if e.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                    continue
                return  # ENODEV after the unmount, EBADF after the close
            if not raw:
                return
            _, opcode, unique, node, *_ = IN_HEADER.unpack_from(raw)
            arg = raw[IN_HEADER.size:]
            if opcode in NO_REPLY:
                continue
            if opcode == INTERRUPT:
                # The reader got a signal (a kill): its held read ends with EINTR, as a FUSE server
                # that honours interrupts does. Without that answer a killed reader could not end.
                held = struct.unpack_from("<Q", arg)[0]
                if held in self.held:
                    self.held.remove(held)
                    self._reply(held, -errno.EINTR)
                continue
            if opcode == INIT:
                self._reply(unique, body=struct.pack("<IIIIHHIIHHI7I", 7, 31, 0, 0, 16, 12, 1 << 17, 1, 0, 0, 0,
                                                     *([0] * 7)))
            elif opcode == LOOKUP:
                name = arg.split(b"\0", 1)[0]
                ino = next((i for i, n in self.inodes.items() if n == name), None) if node == 1 else None
                if ino is None:
                    self._reply(unique, -errno.ENOENT)
                else:
                    self._reply(unique, body=struct.pack("<QQQQII", ino, 0, 0, 0, 0, 0) + self._attr(ino))
            elif opcode == GETATTR:
                self._reply(unique, body=struct.pack("<QII", 0, 0, 0) + self._attr(node))
            elif opcode in (OPEN, OPENDIR):
                self._reply(unique, body=struct.pack("<QII", 0, FOPEN_DIRECT_IO if opcode == OPEN else 0, 0))
            elif opcode == READ:
                _, offset, size, *_ = READ_IN.unpack_from(arg)
                self.reads += 1
                data, _ = self.files[self.inodes[node]]
                if offset < len(data):
                    self._reply(unique, body=data[offset:offset + size])
                else:
                    self.held.append(unique)  # never answered: the file stopped delivering
            elif opcode == READDIR:
                self._reply(unique)
            elif opcode == STATFS:
                self._reply(unique, body=struct.pack("<QQQQQIIII6I", 0, 0, 0, 0, 0, 4096, 255, 4096, 0, *([0] * 6)))
            elif opcode in (RELEASE, RELEASEDIR, FLUSH, DESTROY):
                self._reply(unique)
            else:
                self._reply(unique, -errno.ENOSYS)
