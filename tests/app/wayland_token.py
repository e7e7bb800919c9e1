"""A Wayland client of the fewest messages: asks the compositor for an xdg-activation token.

What a launcher does before it starts a program (the compositor hands the token, the launcher
puts it in XDG_ACTIVATION_TOKEN). Speaks the wire format itself: no Python bindings of Wayland
exist in Debian.

  token = activation_token(socket_path, app_id="vortell", seconds=60)
"""
import os
import select
import socket
import struct
import time

DISPLAY_ID = 1  # wl_display is object 1 on every connection


def _string(text):
    raw = text.encode() + b"\0"
    return struct.pack("<I", len(raw)) + raw + b"\0" * (-len(raw) % 4)


def _message(obj, opcode, payload=b""):
    return struct.pack("<II", obj, ((8 + len(payload)) << 16) | opcode) + payload


def _read_string(payload, at):
    (size,) = struct.unpack_from("<I", payload, at)
    text = payload[at + 4:at + 4 + size - 1].decode()
    return text, at + 4 + size + (-size % 4)


class _Connection:
    def __init__(self, path, seconds):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.deadline = time.monotonic() + seconds
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def events(self):
        """(object, opcode, payload) of each event, as they come, until the deadline."""
        while True:
            while len(self.buffer) >= 8:
                obj, word = struct.unpack_from("<II", self.buffer)
                size = word >> 16
                if len(self.buffer) < size:
                    break
                payload, self.buffer = self.buffer[8:size], self.buffer[size:]
                yield obj, word & 0xFFFF, payload
            left = self.deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise TimeoutError("the compositor did not answer")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the compositor closed the connection")
            self.buffer += chunk


def globals_of(path, seconds=60):
    """{interface: (name, version)} of the compositor's globals."""
    c = _Connection(path, seconds)
    registry, callback = 2, 3
    c.send(_message(DISPLAY_ID, 1, struct.pack("<I", registry)) + _message(DISPLAY_ID, 0, struct.pack("<I", callback)))
    found = {}
    for obj, opcode, payload in c.events():
        if obj == registry and opcode == 0:  # wl_registry.global(name, interface, version)
            (name,) = struct.unpack_from("<I", payload)
            interface, at = _read_string(payload, 4)
            found[interface] = (name, struct.unpack_from("<I", payload, at)[0])
        elif obj == callback and opcode == 0:  # wl_callback.done: every global was listed
            c.sock.close()
            return found
        elif obj == DISPLAY_ID and opcode == 0:
            raise ConnectionError("protocol error")


def activation_token(path, app_id="vortell", seconds=60):
    """A fresh token of xdg_activation_v1, or None when the compositor has no such global."""
    c = _Connection(path, seconds)
    registry, callback, activation, token = 2, 3, 4, 5
    c.send(_message(DISPLAY_ID, 1, struct.pack("<I", registry)) + _message(DISPLAY_ID, 0, struct.pack("<I", callback)))
    name = None
    for obj, opcode, payload in c.events():
        if obj == registry and opcode == 0:
            (global_name,) = struct.unpack_from("<I", payload)
            interface, _ = _read_string(payload, 4)
            if interface == "xdg_activation_v1":
                name = global_name
        elif obj == callback and opcode == 0:
            break
    if name is None:
        c.sock.close()
        return None
    # wl_registry.bind(name, interface, version, new_id); get_activation_token(new_id);
    # token.set_app_id(app_id); token.commit()
    c.send(_message(registry, 0, struct.pack("<I", name) + _string("xdg_activation_v1") + struct.pack("<II", 1, activation))
           + _message(activation, 1, struct.pack("<I", token))
           + _message(token, 1, _string(app_id))
           + _message(token, 3))
    for obj, opcode, payload in c.events():
        if obj == token and opcode == 0:  # xdg_activation_token_v1.done(token)
            text, _ = _read_string(payload, 0)
            c.sock.close()
            return text
        if obj == DISPLAY_ID and opcode == 0:
            raise ConnectionError("protocol error")


if __name__ == "__main__":
    import sys
    path = os.path.join(os.environ["XDG_RUNTIME_DIR"], os.environ.get("WAYLAND_DISPLAY", "wayland-0"))
    print(activation_token(path) if sys.argv[1:] != ["globals"] else globals_of(path))
