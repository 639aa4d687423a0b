"""Files written whole or not at all."""

import os
import pathlib
import tempfile


def write_atomic(path, data):
    """Writes `data` (bytes) to `path` through a temporary file beside it, renamed over it: a
    reader sees the old file or the new one, never a part, and a failure leaves nothing behind."""
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=f".{path.name}.", dir=path.parent)
    try:
        # mkstemp makes the file 0600; a written file gets the mode any new file would (0644
        # under the usual umask).
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(fd, 0o666 & ~umask)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
