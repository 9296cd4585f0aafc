// Services of the engine whose owners are not in the tree yet: none remain.
