return "from bundle"
