"""One `ntool batch` for the many cases of a check written in Python.

    with NToolBatch(ntool) as batch:
        code, out, err = batch.run(['tagged-decode', '0a'], stdin=b'')

run() answers as subprocess.run would for one ntool process: the exit
status and the bytes of standard output and error. Leaving the block ends
the batch and raises BatchFailed when it did not end well (a crash or a
sanitizer report), so that the check fails.
"""

import os
import shutil
import subprocess
import tempfile


class BatchFailed(Exception):
    pass


def _quote(word):
    return "'" + word.replace("'", "'\\''") + "'"


class NToolBatch:
    def __init__(self, ntool):
        self._folder = tempfile.mkdtemp(prefix='ntool-batch-')
        self._process = subprocess.Popen([ntool, 'batch'], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        status = self.close()
        if status != 0 and kind is None:
            raise BatchFailed('ntool batch ended with status %d' % status)
        return False

    def run(self, arguments, stdin=b''):
        paths = [os.path.join(self._folder, name) for name in ('in', 'out', 'err')]
        with open(paths[0], 'wb') as f:
            f.write(stdin)
        line = ' '.join(_quote(a) for a in arguments)
        line += ' <%s >%s 2>%s\n' % tuple(_quote(p) for p in paths)
        try:
            self._process.stdin.write(line.encode())
            self._process.stdin.flush()
        except BrokenPipeError:
            raise BatchFailed('ntool batch ended before %s' % arguments)
        answer = self._process.stdout.readline()
        if not answer:
            raise BatchFailed('ntool batch ended before answering %s' % arguments)
        outputs = []
        for path in paths[1:]:
            with open(path, 'rb') as f:
                outputs.append(f.read())
        return int(answer), outputs[0], outputs[1]

    def close(self):
        if self._process.stdin and not self._process.stdin.closed:
            self._process.stdin.close()
        status = self._process.wait()
        shutil.rmtree(self._folder, ignore_errors=True)
        return status
