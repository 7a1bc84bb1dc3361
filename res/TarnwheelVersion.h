/* TarnwheelVersion.h - the module's version, in one place for the resource. */
#ifndef TARNWHEEL_VERSION_H
#define TARNWHEEL_VERSION_H

#define TARNWHEEL_VERSION_BINARY 5, 0, 0, 0
#define TARNWHEEL_VERSION_TEXT "5, 0, 0, 0"
#define TARNWHEEL_VERSION_DATE "06 July 2009"

#endif
