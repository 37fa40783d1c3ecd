// The one source of a shared precompiled-header target (see ToskPch.cmake).
