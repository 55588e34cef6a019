#pragma once

// The one process-wide instance of a service: made on first use and kept for the rest
// of the run (never destroyed at exit, when the event loop and the application object
// it may need are already gone). Tests drop it in their class set-up with reset(); the
// next use makes a fresh one. So that a reset reaches everyone, dependents ask for the
// instance on each use instead of keeping the one they were first given.
//
// A service declares `friend class SharedInstance<Service>;` when its constructor is private.
template <typename T>
class SharedInstance
{
public:
    static T &get()
    {
        return get([] { return new T; });
    }

    // make: how the instance is made, for a service with first-use work beyond its constructor.
    template <typename Make>
    static T &get(Make make)
    {
        T *&held = slot();
        if (!held)
            held = make();
        return *held;
    }

    static void reset()
    {
        T *&held = slot();
        delete held;
        held = nullptr;
    }

    // For a destructor: the instance is going away by other means than reset().
    static void released(const T *object)
    {
        if (slot() == object)
            slot() = nullptr;
    }

private:
    static T *&slot()
    {
        static T *held = nullptr;
        return held;
    }
};
