// LogPath.h - limits of the path buffers every call keeps.

#ifndef TARNWHEEL_LOG_PATH_H
#define TARNWHEEL_LOG_PATH_H

enum {
    kPathBufferSize = 360,   // every copy of the path lives in a buffer this size
    kMaxPathLength = 359     // characters, without the terminator
};

#endif
