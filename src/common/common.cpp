// Common widgets.
