namespace quorvane::platform {}
