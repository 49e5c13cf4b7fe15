"""A scripted FTP server for the FTP client's tests, on pyftpdlib.

    ftp_scripted_server.py --root DIR --port-file FILE --journal FILE
                           [--user NAME --password TEXT]

Listens on a free port of 127.0.0.1 (written to the port file once it
accepts), greets with several 220- lines and appends every command line it
receives to the journal. RETR answers "150 Opening BINARY mode data
connection for NAME (SIZE bytes)." as vsftpd does, unless the session's mode
says otherwise. The user name chooses the mode (any password); anonymous and
the --user account get the normal one. Modes:
  normal       the files of DIR
  short        announces 100 bytes more than it sends
  nosize       a 150 reply without a size
  silent_retr  never answers RETR
  pass_331     answers every PASS with 331 again
  masquerade   the 227 reply names 192.0.2.1, an address that is not there
  together     sends 150 and 226 in one segment, after the data
  stall_data   announces the file and never sends a byte of it
  trickle      sends the file 16 bytes at a time, 32 bytes a second
  slow_reply   sends the 227 reply to PASV a byte every 200 ms
"""
import argparse
import os
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--journal", required=True)
    parser.add_argument("--user")
    parser.add_argument("--password", default="")
    args = parser.parse_args()
    modes = ("short", "nosize", "silent_retr", "pass_331", "masquerade", "together", "stall_data", "trickle", "slow_reply")

    class Authorizer(DummyAuthorizer):
        def validate_authentication(self, username, password, handler):
            if username in modes:
                return
            return super().validate_authentication(username, password, handler)

    authorizer = Authorizer()
    authorizer.add_anonymous(args.root)
    if args.user:
        authorizer.add_user(args.user, args.password, args.root, perm="elr")
    for name in modes:
        authorizer.add_user(name, "", args.root, perm="elr")

    class Handler(FTPHandler):
        @property
        def mode(self):
            return self.username if self.username in modes else "normal"

        def ftp_PASV(self, line):
            if self.mode == "masquerade":
                self.masquerade_address = "192.0.2.1"
            return super().ftp_PASV(line)

        def pre_process_command(self, line, cmd, arg):
            mode = self.mode
            with open(args.journal, "a") as journal:
                journal.write(line + "\n")
            if cmd == "RETR" and mode == "silent_retr":
                return
            if cmd == "PASS" and mode == "pass_331":
                self.respond("331 Password required again.")
                return
            return super().pre_process_command(line, cmd, arg)

        def ftp_RETR(self, file):
            self._retr_name = os.path.basename(file)
            self._retr_size = os.path.getsize(file)
            return super().ftp_RETR(file)

        def push_dtp_data(self, data, isproducer=False, file=None, cmd=None):
            mode = self.mode
            if cmd != "RETR":
                return super().push_dtp_data(data, isproducer, file, cmd)
            size = self._retr_size
            if mode == "short":
                size += 100
            if mode == "nosize":
                line = "150 Opening BINARY mode data connection."
            else:
                line = "150 Opening BINARY mode data connection for %s (%d bytes)." % (self._retr_name, size)
            if mode == "together":
                self._held_150 = line
            else:
                self.respond(line)
            if mode == "stall_data":
                return
            if self.data_channel is None:
                self._out_dtp_queue = (data, isproducer, file, cmd)
                return
            if file:
                self.data_channel.file_obj = file
            self.data_channel.push_with_producer(data) if isproducer else self.data_channel.push(data)
            self.data_channel.cmd = cmd
            self.data_channel.close_when_done()

        def respond(self, resp, logfun=None):
            if self.mode == "slow_reply" and resp.startswith("227"):
                for byte in (resp + "\r\n").encode():
                    try:
                        self.socket.sendall(bytes([byte]))
                    except OSError:
                        return
                    time.sleep(0.2)
                return
            held = getattr(self, "_held_150", None)
            if held and resp.startswith("226"):
                self._held_150 = None
                self.push(held + "\r\n" + resp + "\r\n")
                return
            return super().respond(resp)

    class DataHandler(ThrottledDTPHandler):
        def __init__(self, sock, cmd_channel):
            super().__init__(sock, cmd_channel)
            if cmd_channel.mode == "trickle":
                self.write_limit = 32
                self.ac_out_buffer_size = 16
            else:
                self.write_limit = 0

    Handler.dtp_handler = DataHandler
    Handler.authorizer = authorizer
    Handler.auth_failed_timeout = 0
    Handler.permit_foreign_addresses = False
    Handler.banner = "scripted server ready" + "." * 70 + "\r\n220-second line of the greeting"
    server = FTPServer(("127.0.0.1", 0), Handler)
    port = server.socket.getsockname()[1]
    temp = args.port_file + ".tmp"
    with open(temp, "w") as out:
        out.write(str(port))
    os.rename(temp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
