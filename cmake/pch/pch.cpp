// The target that holds the precompiled header the project's targets share (cmake/OrviTargets.cmake).
