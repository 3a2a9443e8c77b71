"""A client of zkic-emu's control socket for the test scripts: one line out, one answer back."""
import socket


class Control:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.file = self.sock.makefile("rw")

    def __call__(self, line):
        """Sends `line`; returns the answer, which must be ok (else RuntimeError)."""
        self.file.write(line + "\n")
        self.file.flush()
        answer = self.file.readline().strip()
        if not answer.startswith("ok"):
            raise RuntimeError("emulator: %s -> %s" % (line, answer))
        return answer

    def frames(self, com):
        """The frames the reader on COM `com` has handled."""
        for word in self("--com %d status" % com).split():
            if word.startswith("frames="):
                return int(word[len("frames="):])
        raise RuntimeError("emulator: no frame count for COM%d" % com)
