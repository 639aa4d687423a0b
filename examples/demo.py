"""What the module can already do: its enumeration, the logging facade and the timing helpers."""

import time

import tracker

print("tracker loaded:", tracker.TrackState.UNDEFINITE, tracker.TrackState.DEFINITE)
tracker._logger.info("the default logger prints to standard output")


@tracker.timer
def nap(seconds):
    """Sleeps for a moment."""
    time.sleep(seconds)
    return seconds


nap(0.01)
with tracker.usage_time("a block"):
    time.sleep(0.005)
