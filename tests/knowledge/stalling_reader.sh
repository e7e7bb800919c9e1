#!/bin/sh
# A PDF reader that waits instead of reading: the extraction must give up on it by its wall-clock limit.
exec sleep 60
